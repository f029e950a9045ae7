// The README as a new user reads it: its example agent.json and profile,
// copied as they stand (the profile's endpoint pointed at moto), serve every
// tool; its limits table matches what the binary uses and accepts; its
// install command puts the binary where it says.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Home, INITIALIZED_LINE, Moto, Session, initializeLine, runProcess, runRaw } from './harness.mjs';

const SOURCE = process.env.WEXA_SOURCE_DIR;
if (!SOURCE) throw new Error('WEXA_SOURCE_DIR is not set: run these tests through ctest');
const README = fs.readFileSync(path.join(SOURCE, 'README.md'), 'utf8');

// The README's JSON examples, as written.
const JSON_BLOCKS = [...README.matchAll(/```json\n([\s\S]*?)```/g)].map((m) => m[1]);
function block(what, matches) {
  const found = JSON_BLOCKS.filter((text) => matches(JSON.parse(text)));
  assert.equal(found.length, 1, `README.md should hold one example of ${what}`);
  return found[0];
}
const AGENT_JSON = block('agent.json', (v) => v && !Array.isArray(v) && 'workspaces' in v);
const PROFILES_JSON = block('profiles.json', (v) => Array.isArray(v) && v.some((p) => 'access_key_id' in p));

// The limits table: name, default, allowed range.
const LIMITS = [...README.matchAll(/^\| `(\w+)` \| (\d+)[^|]*\| (\d+) (?:to (\d+)|and more)[^|]*\|/gm)].map((m) => ({
  name: m[1],
  def: Number(m[2]),
  low: Number(m[3]),
  high: m[4] === undefined ? undefined : Number(m[4]),
}));

const normalPrefix = (prefix = '') => {
  const bare = prefix.trim().replace(/^\/+|\/+$/g, '');
  return bare === '' ? '' : bare + '/';
};

describe('the README example', () => {
  const config = JSON.parse(AGENT_JSON);
  const ws = config.workspaces[0];
  const profiles = JSON.parse(PROFILES_JSON);
  let moto;
  let home;
  let session;
  // Mount name -> the workspace paths of what we put there.
  const planted = new Map();
  const call = (name, args) => session.client.callTool({ name, arguments: args });
  const ok = async (name, args) => {
    const result = await call(name, args);
    assert.equal(result.isError, false, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result.structuredContent)}`);
    return result.structuredContent.data;
  };

  before(async () => {
    moto = await Moto.start();
    home = new Home();
    home.writeAgentJson(AGENT_JSON);
    const endpoint = profiles[0].endpoint;
    fs.writeFileSync(
      path.join(home.appSupport, 'profiles.json'),
      PROFILES_JSON.replaceAll(JSON.stringify(endpoint), JSON.stringify(moto.endpoint)),
    );
    const buckets = new Set();
    for (const mount of ws.mounts) {
      const profile = profiles.find((p) => p.name === mount.profile);
      assert.ok(profile, `mount ${mount.name}: no profile ${mount.profile} in the README's profiles.json`);
      const bucket = mount.bucket.trim() || profile.bucket;
      if (!buckets.has(bucket)) await moto.createBucket(bucket);
      buckets.add(bucket);
      const files = [`notes/${mount.name}.txt`, 'readme.md'];
      for (const key of files) {
        await moto.putObject(bucket, normalPrefix(mount.prefix) + key, `${mount.name}: TODO ${key}\n`);
      }
      planted.set(mount.name, files.map((key) => `/${mount.name}/${key}`));
    }
    session = await Session.open(home, ws.name);
  });
  after(async () => {
    if (session) await session.close();
    home?.remove();
    moto?.stop();
  });

  test('each mount shows its own bucket, and glob finds every object once', async () => {
    for (const mount of ws.mounts) {
      const page = await ok('ls', { path: `/${mount.name}/`, depth: 3 });
      const files = page.entries.filter((e) => !e.is_dir).map((e) => e.path);
      assert.deepEqual(files.sort(), [...planted.get(mount.name)].sort(), mount.name);
    }
    const hits = (await ok('glob', { pattern: '/**/*.txt' })).entries.map((e) => e.path);
    const expected = [...planted.values()].flat().filter((p) => p.endsWith('.txt'));
    assert.deepEqual(hits.sort(), expected.sort());
  });

  test('every one of the fifteen tools answers', async () => {
    const full = ws.mounts.find((m) => m.mode === 'full');
    assert.ok(full, "the README's example needs a full mount to show rm and mv");
    const dir = `/${full.name}/notes`;
    const file = `${dir}/${full.name}.txt`;
    const used = new Set();
    const run = async (name, args) => {
      used.add(name);
      return ok(name, args);
    };

    const mounts = await run('mounts', {});
    const byName = (a, b) => a[0].localeCompare(b[0]);
    assert.deepEqual(
      mounts.mounts.map((m) => [m.name, m.mode]).sort(byName),
      ws.mounts.map((m) => [m.name, m.mode]).sort(byName),
    );
    // Limits left out keep the defaults of the README's table.
    const expectedLimits = Object.fromEntries(LIMITS.map((l) => [l.name, ws.limits?.[l.name] ?? l.def]));
    assert.deepEqual(mounts.limits, expectedLimits);

    await run('ls', { path: '/' });
    await run('stat', { path: file });
    await run('read', { path: file });
    const written = await run('write', { path: `${dir}/new.txt`, content: 'first draft\n' });
    await run('edit', { path: `${dir}/new.txt`, old: 'first', new: 'second', if_match: written.etag });
    await run('mkdir', { path: `/${full.name}/made/` });
    await run('glob', { pattern: `/${full.name}/**` });
    assert.ok((await run('search', { query: 'new' })).entries.some((e) => e.path === `${dir}/new.txt`));
    await run('grep', { path: `/${full.name}/`, pattern: 'TODO|second' });
    const copy = await run('cp', { from: `${dir}/new.txt`, to: `${dir}/copy.txt` });
    await run('mv', { from: `${dir}/copy.txt`, to: `/${full.name}/moved.txt` });
    assert.equal((await run('rm', { path: `/${full.name}/moved.txt` })).status, 'completed');
    const shared = await run('share', { path: file });
    assert.equal((await fetch(shared.url)).status, 200);
    assert.equal((await run('job', { id: copy.id })).status, 'completed');

    assert.deepEqual(
      [...used].sort(),
      session.tools.map((t) => t.name).sort(),
      'the session should have called every tool the server lists',
    );
    assert.equal(used.size, 15);
  });
});

describe("the README's limits table", () => {
  test('names all seven limits, and the binary accepts each range and refuses past it', async () => {
    assert.deepEqual(LIMITS.map((l) => l.name).sort(), [
      'backend_concurrency',
      'grep_file_bytes',
      'grep_files',
      'grep_total_bytes',
      'max_read_bytes',
      'max_share_ttl',
      'rm_objects',
    ]);
    const home = new Home();
    try {
      const cases = [];
      for (const l of LIMITS) {
        cases.push({ name: l.name, value: l.low, valid: true });
        cases.push({ name: l.name, value: l.low - 1, valid: false });
        if (l.high !== undefined) {
          cases.push({ name: l.name, value: l.high, valid: true });
          cases.push({ name: l.name, value: l.high + 1, valid: false });
        }
      }
      for (const c of cases) {
        home.writeAgentJson({ workspaces: [{ name: 'limits', mounts: [], limits: { [c.name]: c.value } }] });
        const r = await runRaw(home, ['mcp', '--workspace', 'limits'], initializeLine() + INITIALIZED_LINE);
        assert.equal(r.code, c.valid ? 0 : 1, `${c.name} ${c.value}: ${r.stderr}`);
        if (!c.valid) assert.match(r.stderr, /^wexa-agent: .*(must be|must not exceed)/, `${c.name} ${c.value}`);
      }
    } finally {
      home.remove();
    }
  });
});

describe("the README's install command", () => {
  test('puts a working binary where the README says', async () => {
    const line = README.match(/^cmake --install build((?: --[a-z-]+)*) --prefix (\S+)\s+# .* as (\S+)$/m);
    assert.ok(line, 'README.md should give the install command and where it puts the binary');
    const [, flags, prefix, installed] = line;
    const relative = path.relative(prefix, installed);
    const target = fs.mkdtempSync(path.join(os.tmpdir(), 'wexa-install-'));
    const home = new Home();
    try {
      const options = flags.split(' ').filter(Boolean);
      execFileSync('cmake', ['--install', process.env.WEXA_BINARY_DIR, ...options, '--prefix', target], { stdio: 'pipe' });
      const bin = path.join(target, relative);
      assert.ok(fs.existsSync(bin), `no ${relative} under the install prefix`);
      home.writeAgentJson(AGENT_JSON);
      const r = await runProcess(bin, ['workspaces'], home.env());
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, `docs\t2 mounts\n`);
    } finally {
      home.remove();
      fs.rmSync(target, { recursive: true, force: true });
    }
  });
});
