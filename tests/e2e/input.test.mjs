// Hostile standard input to the binary: a line past the cap, NUL bytes,
// responses sent by the client, and an input that cannot be read at all.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { Home, INITIALIZED_LINE, binary, initializeLine, startRaw, workspace } from './harness.mjs';

// The cap of one message line, as the README gives it.
const MAX_LINE_BYTES = 385 * 1024 * 1024;

describe('hostile input', () => {
  let home;
  before(() => {
    home = new Home();
    home.writeProfiles('http://127.0.0.1:9');
    home.writeAgentJson({ workspaces: [workspace('input', ['b1'])] });
  });
  after(() => home.remove());

  test('a line past the cap is refused, and serving goes on', async () => {
    const raw = startRaw(home, ['mcp', '--workspace', 'input']);
    raw.child.stdin.write(initializeLine(1) + INITIALIZED_LINE);
    await raw.answer(1);
    const write = (text) => (raw.child.stdin.write(text) ? Promise.resolve() : new Promise((r) => raw.child.stdin.once('drain', r)));
    const blanks = ' '.repeat(1 << 20);
    await write('{"jsonrpc":"2.0","id":2,"method":"ping"');
    for (let sent = 0; sent <= MAX_LINE_BYTES; sent += blanks.length) await write(blanks);
    await write('}\n');
    await write(JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'ping' }) + '\n');
    assert.deepEqual(await raw.answer(3), { jsonrpc: '2.0', id: 3, result: {} });
    raw.closeInput();
    assert.deepEqual(await raw.exited, { code: 0, signal: null });
    assert.deepEqual(raw.answers.get(null), { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'line too long' } });
    assert.equal(raw.answers.has(2), false);
    assert.equal(raw.stderr, '');
  });

  test('a NUL byte is a parse error and a response gets no answer', async () => {
    const raw = startRaw(home, ['mcp', '--workspace', 'input']);
    raw.child.stdin.write(initializeLine(1) + INITIALIZED_LINE);
    await raw.answer(1);
    raw.child.stdin.write('{"jsonrpc":"2.0","id":2,"method":"ping"}\0\n');
    raw.child.stdin.write('{"jsonrpc":"2.0","id":10,"result":{}}\n');
    raw.child.stdin.write('{"jsonrpc":"2.0","id":11,"error":{"code":1,"message":"no"}}\n');
    raw.child.stdin.write('{"jsonrpc":"2.0","id":3,"method":"ping"}\n');
    await raw.answer(3);
    raw.closeInput();
    assert.deepEqual(await raw.exited, { code: 0, signal: null });
    assert.deepEqual([...raw.answers.keys()].sort(), [1, 3, null].sort());
    assert.equal(raw.answers.get(null).error.code, -32700);
  });

  test('an input that fails to read is a fatal error, not the end of input', async () => {
    const dir = fs.openSync(home.path, 'r');
    try {
      const child = spawn(binary(), ['mcp', '--workspace', 'input'], { env: home.env(), stdio: [dir, 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (c) => (stdout += c));
      child.stderr.on('data', (c) => (stderr += c));
      const code = await new Promise((resolve) => child.on('close', resolve));
      assert.equal(code, 1);
      assert.equal(stdout, '');
      assert.equal(stderr, 'wexa-agent: reading the MCP input: Is a directory (os error 21)\n');
    } finally {
      fs.closeSync(dir);
    }
  });
});
