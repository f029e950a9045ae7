// The end of input with a tool call still running: the binary gives it the
// real 5 s grace, drops its answer after that and exits 0 with nothing on
// standard error.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { FaultProxy, Home, Moto, initializeLine, makeCatalogue, startRaw, workspace } from './harness.mjs';

let moto;
let proxy;
let home;
before(async () => {
  moto = await Moto.start();
  await moto.createBucket('e2e-grace');
  await moto.putObject('e2e-grace', 'a.txt', 'a');
  proxy = await FaultProxy.start(moto);
  home = new Home();
  home.writeProfiles(proxy.endpoint);
  home.writeAgentJson({ workspaces: [workspace('grace', ['e2e-grace'])] });
  await makeCatalogue(home, 'grace');
});
after(() => {
  home?.remove();
  proxy?.stop();
  moto?.stop();
});

test('a stat stalled past the grace is not answered, and the binary exits 0', async () => {
  const raw = startRaw(home, ['mcp', '--workspace', 'grace']);
  const timer = setTimeout(() => raw.child.kill('SIGKILL'), 60000);
  try {
    raw.child.stdin.write(initializeLine(1));
    await raw.answer(1);
    await proxy.set({ stall: { count: 1, seconds: 30 } });
    raw.write({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'stat', arguments: { path: '/e2e-grace/a.txt' } } });
    // Wait until the stat is at the proxy, then end the input.
    for (let i = 0; i < 600 && (await proxy.stats()).in_flight === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal((await proxy.stats()).in_flight, 1, 'the stat never reached the proxy');
    const closed = Date.now();
    raw.closeInput();
    const { code, signal } = await raw.exited;
    const waited = Date.now() - closed;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.equal(raw.answers.has(2), false, 'the stalled stat was answered');
    assert.ok(waited >= 4500, `exited ${waited} ms after the input closed, before the grace ran out`);
    assert.equal(raw.stderr, '');
  } finally {
    clearTimeout(timer);
    raw.child.kill('SIGKILL');
  }
});
