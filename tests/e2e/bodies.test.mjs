// Storage answers larger than their request can need, made up by our fault
// proxy in front of moto: each read fails as a tool error, the binary goes on
// serving, and it never holds such a body. The peak is a fault check with a
// generous bound, not a performance figure: it is measured against a session
// that reads the file as it is, since a sanitizer build alone needs well over
// 100 MiB.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { FaultProxy, Home, INITIALIZED_LINE, Moto, initializeLine, makeCatalogue, startRaw, workspace } from './harness.mjs';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
// Far below the 256 MiB body that one case sends, far above what a failed
// read needs beyond a good one.
const PEAK_MARGIN = 64 * MiB;

// A Content-Range naming the whole of an object of `size` bytes.
const whole = (size) => `bytes 0-${size - 1}/${size}`;

// The most resident memory of process `pid` so far, in bytes.
function peakMemory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const m = status.match(/^VmHWM:\s+(\d+) kB$/m);
  assert.ok(m, `no VmHWM in /proc/${pid}/status`);
  return Number(m[1]) * 1024;
}

let moto;
let proxy;
let home;
before(async () => {
  moto = await Moto.start();
  await moto.createBucket('e2e-bodies');
  await moto.putObject('e2e-bodies', 'a.txt', 'hello, world\n');
  proxy = await FaultProxy.start(moto);
  home = new Home();
  home.writeProfiles(proxy.endpoint);
  home.writeAgentJson({ workspaces: [workspace('bodies', ['e2e-bodies'])] });
  await makeCatalogue(home, 'bodies');
});
after(() => {
  home?.remove();
  proxy?.stop();
  moto?.stop();
});

// Serves one session: a read of the file for each answer in `answers` (null:
// the file's own), then a ping. Returns the binary's peak memory, taken
// before it exits, and each read's result.
async function session(answers) {
  const raw = startRaw(home, ['mcp', '--workspace', 'bodies']);
  const timer = setTimeout(() => raw.child.kill('SIGKILL'), 300000);
  try {
    raw.child.stdin.write(initializeLine(1) + INITIALIZED_LINE);
    await raw.answer(1);
    const results = [];
    let id = 2;
    for (const answer of answers) {
      // The stat of each read reaches moto; its ranged GET gets the made-up answer.
      if (answer) await proxy.set({ flood: { method: 'GET', query: '', count: 1, ...answer } });
      raw.write({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'read', arguments: { path: '/e2e-bodies/a.txt' } } });
      const reply = await Promise.race([raw.answer(id), raw.exited.then((e) => ({ exited: e, stderr: raw.stderr }))]);
      assert.ok(reply.result, `the read got no result: ${JSON.stringify(reply)}`);
      results.push(reply.result);
      id += 1;
    }
    raw.write({ jsonrpc: '2.0', id, method: 'ping' });
    assert.deepEqual(await raw.answer(id), { jsonrpc: '2.0', id, result: {} });
    const peak = peakMemory(raw.child.pid);
    raw.closeInput();
    assert.deepEqual(await raw.exited, { code: 0, signal: null });
    return { peak, results };
  } finally {
    clearTimeout(timer);
    raw.child.kill('SIGKILL');
  }
}

test('a read answered with a body past its range fails cleanly, and the binary goes on', async () => {
  const good = await session([null]);
  assert.equal(good.results[0].isError, false, JSON.stringify(good.results[0]));
  const cases = [
    { name: 'a 206 announcing the whole of a 30 GiB object', status: 206, length: 30 * GiB, content_range: whole(30 * GiB) },
    { name: 'an error answer announcing 30 GiB', status: 404, length: 30 * GiB },
    { name: 'a 206 sending the whole of a 256 MiB object', status: 206, length: 256 * MiB, content_range: whole(256 * MiB) },
  ];
  const bad = await session(cases.map(({ name, ...answer }) => answer));
  cases.forEach((c, i) => {
    assert.equal(bad.results[i].isError, true, `${c.name}: ${JSON.stringify(bad.results[i])}`);
    assert.equal(bad.results[i].structuredContent.error.code, 'BackendError', c.name);
  });
  const over = bad.peak - good.peak;
  assert.ok(over < PEAK_MARGIN, `the binary's resident memory peaked ${(over / MiB).toFixed(1)} MiB above a good read's`);
});
