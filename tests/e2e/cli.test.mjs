// The binary's command lines, agent.json failures, the workspaces list and
// the ends of a session, through raw processes and raw JSON lines.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { Home, INITIALIZED_LINE, binary, initializeLine, runProcess, runRaw, workspace } from './harness.mjs';

const USAGE = 'wexa-agent: usage: wexa-agent mcp --workspace <name> | wexa-agent workspaces\n';

// The binary with a workspace name that is not UTF-8 (byte 0xFF).
function runNonUtf8(home) {
  return runProcess('sh', ['-c', 'exec "$0" mcp --workspace "$(printf "\\377")"', binary()], home.env());
}

function unknownWorkspace(quotedName) {
  return `wexa-agent: unknown or ambiguous workspace ${quotedName}; configure agent.json or run wexa-agent workspaces\n`;
}

describe('command lines', () => {
  let home;
  before(() => {
    home = new Home();
    home.writeAgentJson({ workspaces: [workspace('docs', [])] });
  });
  after(() => home.remove());

  test('every other shape is the usage error', async () => {
    const shapes = [
      [],
      ['workspaces', 'extra'],
      ['mcp', '--workspace'],
      ['mcp', '--workspace=docs'],
      ['--workspace', 'docs', 'mcp'],
      ['mcp', 'docs', '--workspace'],
      ['MCP', '--workspace', 'docs'],
      ['Workspaces'],
      ['--help'],
    ];
    for (const args of shapes) {
      const r = await runRaw(home, args);
      assert.deepEqual([r.code, r.stdout, r.stderr], [1, '', USAGE], JSON.stringify(args));
    }
  });

  test('a workspace name that is not UTF-8 is the usage error', async () => {
    const r = await runNonUtf8(home);
    assert.deepEqual([r.code, r.stdout, r.stderr], [1, '', USAGE]);
  });
});

describe('agent.json', () => {
  test('a broken file beats every command line', async () => {
    const home = new Home();
    try {
      home.writeAgentJson('{');
      const line = `wexa-agent: parsing ${home.agentJson}: EOF while parsing an object at line 1 column 1\n`;
      for (const args of [['workspaces'], [], ['mcp', '--workspace', 'docs'], ['mcp']]) {
        const r = await runRaw(home, args);
        assert.deepEqual([r.code, r.stdout, r.stderr], [1, '', line], JSON.stringify(args));
      }
      const r = await runNonUtf8(home);
      assert.deepEqual([r.code, r.stderr], [1, line]);
    } finally {
      home.remove();
    }
  });

  test('no file: nothing to list and no workspace to serve', async () => {
    const home = new Home();
    try {
      const list = await runRaw(home, ['workspaces']);
      assert.deepEqual([list.code, list.stdout, list.stderr], [0, '', '']);
      const serve = await runRaw(home, ['mcp', '--workspace', 'docs']);
      assert.deepEqual([serve.code, serve.stdout, serve.stderr], [1, '', unknownWorkspace('"docs"')]);
    } finally {
      home.remove();
    }
  });

  test('a folder in place of the file is a read error', async () => {
    const home = new Home();
    try {
      fs.mkdirSync(home.agentJson);
      const r = await runRaw(home, ['workspaces']);
      assert.equal(r.code, 1);
      assert.equal(r.stderr, `wexa-agent: reading ${home.agentJson}: Is a directory (os error 21)\n`);
    } finally {
      home.remove();
    }
  });
});

describe('workspaces', () => {
  let home;
  before(() => {
    home = new Home();
    home.writeAgentJson({
      workspaces: [
        workspace('docs', ['b1']),
        workspace('empty', []),
        workspace('bad limits', ['b1', 'b2'], 'read', { backend_concurrency: 0 }),
        workspace('twin', []),
        workspace('twin', ['b1']),
        workspace('no profile', ['b1']),
      ],
    });
  });
  after(() => home.remove());

  test('lists every workspace in file order', async () => {
    const r = await runRaw(home, ['workspaces']);
    assert.equal(r.code, 0);
    assert.equal(r.stderr, '');
    assert.equal(
      r.stdout,
      'docs\t1 mounts\nempty\t0 mounts\nbad limits\t2 mounts\ntwin\t0 mounts\ntwin\t1 mounts\nno profile\t1 mounts\n',
    );
  });

  test('serving needs exactly one workspace of that exact name', async () => {
    for (const [name, quoted] of [['twin', '"twin"'], ['Twin', '"Twin"'], ['docs ', '"docs "']]) {
      const r = await runRaw(home, ['mcp', '--workspace', name]);
      assert.deepEqual([r.code, r.stdout, r.stderr], [1, '', unknownWorkspace(quoted)], name);
    }
  });

  test('the served workspace is resolved: limits first, then profiles', async () => {
    const limits = await runRaw(home, ['mcp', '--workspace', 'bad limits']);
    assert.deepEqual([limits.code, limits.stderr], [1, 'wexa-agent: backend_concurrency must be 1..=64\n']);
    const profile = await runRaw(home, ['mcp', '--workspace', 'no profile']);
    assert.deepEqual(
      [profile.code, profile.stderr],
      [1, 'wexa-agent: workspace "no profile": unknown or ambiguous profile "moto"\n'],
    );
  });
});

describe('a session through raw lines', () => {
  let home;
  before(() => {
    home = new Home();
    // Nothing here talks to storage: the profile's endpoint is never reached.
    home.writeProfiles('http://127.0.0.1:9');
    home.writeAgentJson({
      workspaces: [workspace('docs', ['b1']), workspace('bad', [], 'read', { max_read_bytes: 0 })],
    });
  });
  after(() => home.remove());

  test('input closed before initialize: exit 1 with one fatal line', async () => {
    for (const input of ['', '{"jsonrpc":"2.0","id":1,"method":"ping"}\n']) {
      const r = await runRaw(home, ['mcp', '--workspace', 'docs'], input);
      assert.equal(r.code, 1, JSON.stringify(input));
      const lines = r.stderr.split('\n');
      assert.equal(lines.length, 2, r.stderr);
      assert.match(lines[0], /^wexa-agent: \S/);
      assert.equal(lines[1], '');
    }
  });

  test('input closed after initialize: exit 0, nothing on stderr', async () => {
    const r = await runRaw(home, ['mcp', '--workspace', 'docs'], initializeLine() + INITIALIZED_LINE);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stderr, '');
    const answers = r.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
    assert.equal(answers.length, 1);
    assert.equal(answers[0].id, 1);
    assert.equal(answers[0].result.protocolVersion, '2025-11-25');
    assert.deepEqual(answers[0].result.serverInfo, { name: 'wexa-agent', version: '0.1.0' });
  });

  test('a workspace with bad limits beside the served one does not matter', async () => {
    const r = await runRaw(home, ['mcp', '--workspace', 'docs'], initializeLine() + INITIALIZED_LINE);
    assert.equal(r.code, 0, r.stderr);
  });

  test('a corrupt catalogue is reported and the binary serves', async () => {
    const corrupt = new Home();
    try {
      corrupt.writeProfiles('http://127.0.0.1:9');
      corrupt.writeAgentJson({ workspaces: [workspace('docs', ['b1'])] });
      fs.mkdirSync(corrupt.caches, { recursive: true });
      fs.writeFileSync(corrupt.catalogue, 'this is not an SQLite database, not even a little'.repeat(100));
      const ping = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' }) + '\n';
      const r = await runRaw(corrupt, ['mcp', '--workspace', 'docs'], initializeLine() + INITIALIZED_LINE + ping);
      assert.equal(r.code, 0, r.stderr);
      const lines = r.stderr.split('\n');
      assert.equal(lines.length, 2, r.stderr);
      assert.match(lines[0], /^shared metadata database disabled: \S/);
      const answers = r.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
      assert.deepEqual(answers.map((a) => a.id), [1, 2]);
      assert.deepEqual(answers[1].result, {});
    } finally {
      corrupt.remove();
    }
  });

  test('a client that closes our output ends the service with exit 0', async () => {
    const child = spawn(binary(), ['mcp', '--workspace', 'docs'], { env: home.env(), stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (c) => (stderr += c.toString('utf8')));
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    child.stdin.write(initializeLine() + INITIALIZED_LINE);
    await new Promise((resolve) => child.stdout.once('data', resolve));
    child.stdout.destroy();
    // Standard input stays open: only the failed write can end the service.
    // Once it has ended, our writes to its input fail with EPIPE, as expected.
    child.stdin.on('error', () => {});
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' }) + '\n';
    const timer = setInterval(() => child.stdin.write(ping, () => {}), 20);
    const { code, signal } = await exited;
    clearInterval(timer);
    assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' });
  });
});
