// cp, mv, rm and job through the binary: the official MCP client, raw JSON
// lines where the input must close with a job still running, moto behind our
// fault proxy, and the catalogue's audit rows.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  FaultProxy,
  Home,
  INITIALIZED_LINE,
  Moto,
  Session,
  auditRows,
  eventually,
  holdWriteLock,
  initializeLine,
  makeCatalogue,
  startRaw,
  workspace,
} from './harness.mjs';

const BUCKET = 'e2e-jobs';

// The bucket's keys under `prefix`, read straight from moto.
async function keys(moto, prefix) {
  const res = await fetch(`${moto.endpoint}/${BUCKET}?list-type=2&prefix=${encodeURIComponent(prefix)}`);
  const body = await res.text();
  assert.ok(res.ok, body);
  return [...body.matchAll(/<Key>([^<]*)<\/Key>/g)].map((m) => m[1]);
}

const dataOf = (result) => {
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent.data;
};

describe('job tools', () => {
  let moto;
  let proxy;
  let home;
  let session;
  const call = async (name, args) => session.client.callTool({ name, arguments: args });
  const job = async (id, action = 'status') => dataOf(await call('job', { id, action }));

  before(async () => {
    moto = await Moto.start();
    proxy = await FaultProxy.start(moto);
    await moto.createBucket(BUCKET);
    home = new Home();
    home.writeProfiles(proxy.endpoint);
    home.writeAgentJson({ workspaces: [workspace('jobs', [BUCKET])] });
    session = await Session.open(home, 'jobs');
  });
  after(async () => {
    if (session) {
      await session.close();
      // Only the cancelled copy's re-index notes, one per side.
      const lines = session.stderr.split('\n').filter((l) => l !== '');
      assert.equal(lines.length, 2, session.stderr);
      for (const line of lines) assert.match(line, /^core index update failed for namespace .*: backend operation did not finish$/);
    }
    home?.remove();
    proxy?.stop();
    moto?.stop();
  });

  test('a held copy answers running, is cancelled and reports cancelled', async () => {
    await moto.putObject(BUCKET, 'held/s.txt', 'hello');
    await proxy.holdNext('PUT');
    const running = dataOf(await call('cp', { from: `/${BUCKET}/held/s.txt`, to: `/${BUCKET}/held/t.txt` }));
    assert.equal(running.status, 'running');
    assert.equal((await job(running.id, 'cancel')).status, 'cancelling');
    await proxy.release();
    const ended = await eventually(async () => {
      const s = await job(running.id);
      return s.status === 'cancelling' ? null : s;
    }, 'the cancelled job');
    assert.equal(ended.status, 'cancelled');
    assert.equal(ended.error.code, 'Cancelled');
    assert.equal(ended.partial_work, `Partial work remains; inspect /${BUCKET}/held/t.txt and trash receipts`);
  });

  test('mv of a folder moves its files', async () => {
    await moto.putObject(BUCKET, 'src/a.txt', 'a');
    await moto.putObject(BUCKET, 'src/sub/b.txt', 'bb');
    const moved = dataOf(await call('mv', { from: `/${BUCKET}/src`, to: `/${BUCKET}/dst` }));
    assert.equal(moved.status, 'completed', JSON.stringify(moved));
    assert.equal(moved.count, 0);
    assert.deepEqual(await keys(moto, 'src'), []);
    const landed = await keys(moto, 'dst/');
    assert.ok(landed.includes('dst/a.txt') && landed.includes('dst/sub/b.txt'), landed.join(' '));
  });

  test('rm needs the exact count and deletes into the trash', async () => {
    for (const key of ['gone/x.txt', 'gone/b/', 'gone/b/y.txt']) await moto.putObject(BUCKET, key, key.endsWith('/') ? '' : 'x');
    const before = await keys(moto, 'gone');
    const wrong = await call('rm', { path: `/${BUCKET}/gone`, recursive: true, expect_count: 3 });
    assert.equal(wrong.isError, true);
    assert.deepEqual(wrong.structuredContent.error, {
      code: 'Conflict',
      message: 'expect_count mismatch; nothing deleted',
      expected: 3,
      count: 4,
      current_etag: null,
    });
    assert.deepEqual(await keys(moto, 'gone'), before);

    const preview = dataOf(await call('rm', { path: `/${BUCKET}/gone/`, recursive: true, dry_run: true }));
    assert.deepEqual(preview.paths, [`/${BUCKET}/gone/`, `/${BUCKET}/gone/b/`, `/${BUCKET}/gone/b/y.txt`, `/${BUCKET}/gone/x.txt`]);
    assert.equal(preview.count, 4);

    const done = dataOf(await call('rm', { path: `/${BUCKET}/gone`, recursive: true, expect_count: 4 }));
    assert.equal(done.status, 'completed', JSON.stringify(done));
    assert.equal(done.count, 4);
    assert.deepEqual(await keys(moto, 'gone'), []);
    assert.equal(done.trash.length, 4);
    const trashed = await keys(moto, '.jorvo-trash/');
    assert.deepEqual([...trashed].sort(), done.trash.map((p) => p.slice(BUCKET.length + 2)).sort());

    const rows = await eventually(() => {
      const r = auditRows(home).filter((row) => row.tool.endsWith('.completed'));
      return r.length >= 3 ? r : null;
    }, 'the .completed rows');
    assert.deepEqual(
      rows.map((r) => [r.tool, r.result, r.trash, r.bytes]),
      [
        ['cp.completed', 'Cancelled', [], 5],
        ['mv.completed', 'Ok', [], 3],
        ['rm.completed', 'Ok', done.trash, 0],
      ],
    );
  });
});

describe('end of input with a job running', () => {
  // The copy's PUT is held, so the call answers "running" after its inline
  // wait (10 s) and the job still holds the catalogue when the input ends.
  // With `lockSeconds`, another process holds the catalogue's write lock past
  // that answer: the call's audit row then waits in the writer's queue, and
  // the exit must wait for the row, though not for the job.
  const cases = [
    { name: 'the binary exits 0 without waiting for the job or storing its row' },
    { name: 'the audit row of the answered call lands while another process holds the catalogue', lockSeconds: 12.5 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const moto = await Moto.start();
      const proxy = await FaultProxy.start(moto);
      const home = new Home();
      try {
        await moto.createBucket(BUCKET);
        await moto.putObject(BUCKET, 's.txt', 'hello');
        home.writeProfiles(proxy.endpoint);
        home.writeAgentJson({ workspaces: [workspace('jobs', [BUCKET])] });
        if (c.lockSeconds) await makeCatalogue(home, 'jobs');
        await proxy.holdNext('PUT');

        const raw = startRaw(home, ['mcp', '--workspace', 'jobs']);
        const cp = { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'cp', arguments: { from: `/${BUCKET}/s.txt`, to: `/${BUCKET}/t.txt` } } };
        raw.child.stdin.write(initializeLine() + INITIALIZED_LINE);
        const lock = c.lockSeconds ? await holdWriteLock(home, c.lockSeconds) : null;
        raw.child.stdin.write(JSON.stringify(cp) + '\n');
        const answer = await raw.answer(2);
        assert.equal(answer.result.structuredContent.data.status, 'running');
        raw.closeInput();
        assert.deepEqual(await raw.exited, { code: 0, signal: null });
        if (lock) await lock.released;
        assert.equal(raw.stderr, '');
        assert.deepEqual(auditRows(home).map((r) => r.tool), ['cp']);
      } finally {
        await proxy.release().catch(() => {});
        home.remove();
        proxy.stop();
        moto.stop();
      }
    });
  }
});
