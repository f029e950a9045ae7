// scripts/try: the tour answers every call, the served workspace cleans up
// once the client closes standard input, and a missing tool is named.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { INITIALIZED_LINE, binary, initializeLine, runProcess } from './harness.mjs';

const TRY = path.join(process.env.WEXA_SOURCE_DIR ?? '', 'scripts', 'try');
const ERROR_CODES =
  'InvalidArgument|InvalidPath|OutsideWorkspace|ReadOnly|NotFound|Conflict|LimitReached|BackendError|IndexUnavailable|Cancelled|TooLarge';

// The caller's environment (moto_server and node on its PATH), with the
// binary of this build.
const tryEnv = () => ({ ...process.env, WEXA_AGENT: binary() });

function whereIs(tool) {
  const found = spawnSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' });
  assert.equal(found.status, 0, `${tool} is required for this test`);
  return found.stdout.trim();
}

describe('scripts/try', () => {
  test('--tour calls each tool of its session and every call answers without error', async () => {
    const r = await runProcess(TRY, ['--tour'], tryEnv());
    assert.equal(r.code, 0, r.stdout + r.stderr);
    const called = [...r.stdout.matchAll(/^> (\w+) /gm)].map((m) => m[1]);
    assert.deepEqual(
      [...new Set(called)],
      ['mounts', 'ls', 'read', 'write', 'edit', 'grep', 'glob', 'cp', 'rm', 'share', 'job'],
    );
    // An error answer's text starts with its code.
    assert.doesNotMatch(r.stdout, new RegExp(`^    (${ERROR_CODES}): `, 'm'));
    assert.match(r.stdout, /GET of the link: HTTP 200, \d+ bytes, "# Demo files"/);
    assert.match(r.stdout, /\n\d+ calls, every one answered without error\n$/);
  });

  test('serving on stdio answers, then stops the S3 server and removes its HOME when input closes', async () => {
    const stat = {
      jsonrpc: '2.0',
      id: 2,
      method: 'tools/call',
      params: { name: 'stat', arguments: { path: '/files/notes.txt' } },
    };
    const r = await runProcess(TRY, [], tryEnv(), initializeLine() + INITIALIZED_LINE + JSON.stringify(stat) + '\n');
    assert.equal(r.code, 0, r.stderr);
    // Standard output carries the protocol and nothing else.
    const answers = r.stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
    assert.deepEqual(answers.map((a) => a.id), [1, 2]);
    assert.equal(answers[1].result.isError, false, JSON.stringify(answers[1]));
    assert.equal(answers[1].result.structuredContent.data.path, '/files/notes.txt');

    const started = r.stderr.match(/S3 server (\S+), bucket \S+, HOME (\S+)/);
    assert.ok(started, r.stderr);
    const [, endpoint, home] = started;
    assert.equal(fs.existsSync(home), false, `${home} is still there`);
    await assert.rejects(fetch(endpoint + '/'), `the S3 server at ${endpoint} still answers`);
  });

  test('a missing moto_server or node is named with the way to get it', async () => {
    const cases = [
      { missing: 'moto_server', present: 'node', hint: "python3 -m pip install 'moto[server]'" },
      { missing: 'node', present: 'moto_server', hint: 'nodejs' },
    ];
    for (const c of cases) {
      // A PATH with only what the script needs besides the one tool left out.
      const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'wexa-try-path-'));
      try {
        for (const tool of ['bash', 'dirname', c.present]) fs.symlinkSync(whereIs(tool), path.join(bin, tool));
        const r = await runProcess(TRY, ['--tour'], { PATH: bin });
        assert.equal(r.code, 1, c.missing);
        assert.equal(r.stdout, '', c.missing);
        const lines = r.stderr.trimEnd().split('\n');
        assert.equal(lines.length, 1, r.stderr);
        assert.match(lines[0], new RegExp(`^try: ${c.missing} is missing`), c.missing);
        assert.ok(lines[0].includes(c.hint), `${c.missing}: ${lines[0]}`);
      } finally {
        fs.rmSync(bin, { recursive: true, force: true });
      }
    }
  });
});
