// The end of input while work is still running: tool calls that outlast the
// grace, among them a copy whose job nothing waits for. Whatever those threads are
// doing when the process ends, it ends with exit code 0 and nothing on
// standard error (a sanitizer build reports there). Many runs, because the
// fault only shows when a call finishes while the process is ending.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { FaultProxy, Home, INITIALIZED_LINE, Moto, initializeLine, makeCatalogue, startRaw, workspace } from './harness.mjs';

const BUCKET = 'e2e-exit';
const PARALLEL = 4;
// Far more than the grace lets finish at the proxy's delay, on an idle machine too.
const STATS = 1000;

// Runs `once(slot)` `runs` times, PARALLEL at a time; each slot has a HOME.
async function repeat(runs, homes, once) {
  const outcomes = [];
  let next = 0;
  await Promise.all(
    homes.map(async (home) => {
      while (next < runs) {
        next++;
        outcomes.push(await once(home));
      }
    }),
  );
  return outcomes;
}

// One session: `lines` after the handshake, then the input closes at once.
async function session(home, lines) {
  const raw = startRaw(home, ['mcp', '--workspace', 'exit']);
  const timer = setTimeout(() => raw.child.kill('SIGKILL'), 120000);
  try {
    raw.child.stdin.write(initializeLine(1) + INITIALIZED_LINE);
    await raw.answer(1);
    raw.child.stdin.write(lines.map((l) => JSON.stringify(l) + '\n').join(''));
    return { raw, ...(await afterClose(raw)) };
  } finally {
    clearTimeout(timer);
  }
}

async function afterClose(raw) {
  raw.closeInput();
  const { code, signal } = await raw.exited;
  return { code, signal, stderr: raw.stderr };
}

describe('end of input with work still running', () => {
  let moto;
  let proxy;
  const homes = [];

  before(async () => {
    moto = await Moto.start();
    await moto.createBucket(BUCKET);
    for (let i = 0; i < 200; i += 20) {
      await Promise.all(Array.from({ length: 20 }, (_, j) => moto.putObject(BUCKET, `src/f${i + j}.txt`, `file ${i + j}`)));
    }
    proxy = await FaultProxy.start(moto);
    for (let i = 0; i < PARALLEL; i++) {
      const home = new Home();
      home.writeProfiles(proxy.endpoint);
      home.writeAgentJson({ workspaces: [workspace('exit', [BUCKET])] });
      await makeCatalogue(home, 'exit');
      homes.push(home);
    }
  });
  after(() => {
    for (const home of homes) home.remove();
    proxy?.stop();
    moto?.stop();
  });

  // Every request waits at the proxy, so calls keep finishing, one after the
  // other, through the end of the grace and the exit; the copy's job goes on
  // copying after its call is abandoned.
  test('stat calls and a folder copy that outlast the grace', async () => {
    await proxy.set({ delay_ms: 60 });
    let copies = 0;
    const lines = () => {
      const out = [{ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'cp', arguments: { from: `/${BUCKET}/src/`, to: `/${BUCKET}/dst${copies++}/` } } }];
      for (let i = 0; i < STATS; i++) {
        out.push({ jsonrpc: '2.0', id: 10 + i, method: 'tools/call', params: { name: 'stat', arguments: { path: `/${BUCKET}/missing/${i}.txt` } } });
      }
      return out;
    };
    const outcomes = await repeat(12, homes, (home) => session(home, lines()));
    for (const o of outcomes) {
      assert.ok(!o.raw.answers.has(2), 'the copy finished within the grace');
      assert.ok(o.raw.answers.size > 1 && o.raw.answers.size < 1 + STATS, `${o.raw.answers.size} answers: the calls did not outlast the grace`);
      assert.deepEqual([o.code, o.signal, o.stderr], [0, null, '']);
    }
  });
});
