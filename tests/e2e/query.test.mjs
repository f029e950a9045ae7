// mounts, ls, glob and search through the official MCP client against moto
// and a catalogue indexed as the desktop application leaves it, with the
// audit rows they leave. Every call follows listTools, so the SDK checks each
// structuredContent, errors included, against the tool's output schema.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import {
  Home,
  Moto,
  Session,
  auditRows,
  eventually,
  indexNamespace,
  makeCatalogue,
  namespaceKey,
} from './harness.mjs';

const DOCS = {
  'notes/a.md': 'alpha\n',
  'notes/b.md': 'bravo\n',
  'notes/c.txt': 'charlie\n',
  'notes/deep/d.md': 'delta\n',
  'notes/deep/report-old.md': 'old\n',
  'plans/report-2025.md': 'plan\n',
  'report.txt': 'the report\n',
};
const MEDIA = {
  'report.md': 'cover\n',
  'pics/report-cover.png': 'png',
  'pics/dot.gif': 'GIF89a',
};

const bytes = (files) => Object.values(files).reduce((n, body) => n + Buffer.byteLength(body), 0);
const pathsOf = (result) => result.structuredContent.data.entries.map((e) => e.path);
const decode = (cursor) => Buffer.from(cursor, 'base64url').toString('utf8');

describe('mounts, ls, glob and search through the SDK', () => {
  let moto;
  let home;
  let session;
  before(async () => {
    moto = await Moto.start();
    for (const bucket of ['e2e-docs', 'e2e-media', 'e2e-spare']) await moto.createBucket(bucket);
    for (const [key, body] of Object.entries(DOCS)) await moto.putObject('e2e-docs', key, body);
    for (const [key, body] of Object.entries(MEDIA)) await moto.putObject('e2e-media', key, body);
    home = new Home();
    home.writeProfiles(moto.endpoint);
    const mount = (name, bucket, prefix, mode) => ({ name, profile: 'moto', bucket, prefix, mode });
    home.writeAgentJson({
      workspaces: [
        {
          name: 'q',
          mounts: [
            mount('docs', 'e2e-docs', '', 'full'),
            mount('notes', 'e2e-docs', 'notes/', 'read'), // inside docs: they overlap
            mount('media', 'e2e-media', '', 'write'),
            mount('spare', 'e2e-spare', '', 'read'), // never indexed
          ],
        },
      ],
    });
    await makeCatalogue(home, 'q');
    const now = Math.floor(Date.now() / 1000);
    indexNamespace(home, { key: namespaceKey(moto.endpoint, 'e2e-docs'), files: DOCS, indexedAt: now - 40 });
    indexNamespace(home, { key: namespaceKey(moto.endpoint, 'e2e-media'), files: MEDIA, indexedAt: null, running: true });
    session = await Session.open(home, 'q', { clientName: 'query-e2e', clientVersion: '3.2' });
    assert.equal(session.tools.length, 15);
  });
  after(async () => {
    await session?.close();
    assert.equal(session?.stderr ?? '', '');
    home?.remove();
    moto?.stop();
  });

  const call = (name, args) => session.client.callTool({ name, arguments: args });
  const ok = async (name, args) => {
    const result = await call(name, args);
    assert.equal(result.isError, false, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
    return result;
  };
  // Every page of a paged call, following its cursor.
  const pageThrough = async (name, args) => {
    const all = [];
    for (let cursor, guard = 0; guard < 50; guard++) {
      const page = await ok(name, cursor ? { ...args, cursor } : args);
      all.push(...pathsOf(page));
      const data = page.structuredContent.data;
      if (!data.cut) return all;
      assert.ok(pathsOf(page).length <= args.limit);
      cursor = data.cursor;
    }
    assert.fail('paging did not end');
  };

  test('mounts: mode, provider, index state, root totals and overlaps', async () => {
    const result = await ok('mounts', {});
    const { limits, mounts } = result.structuredContent.data;
    assert.equal(Object.keys(limits).length, 7);
    const byName = Object.fromEntries(mounts.map((m) => [m.name, m]));
    assert.deepEqual(mounts.map((m) => m.name), ['docs', 'media', 'notes', 'spare']);

    const docs = byName.docs;
    assert.equal(docs.mode, 'full');
    assert.equal(docs.provider, 'letter');
    assert.equal(docs.index.state, 'indexed');
    assert.ok(docs.index.age >= 40 && docs.index.age < 40 + 60, `age ${docs.index.age}`);
    assert.deepEqual(docs.totals, { bytes: bytes(DOCS), computing: false, exact: true, files: 7, folders: [] });
    assert.deepEqual(docs.overlaps, ['/notes/']);

    // The same namespace, its totals those of the prefix folder.
    const notes = byName.notes;
    assert.deepEqual(notes.index, docs.index);
    const inNotes = Object.fromEntries(Object.entries(DOCS).filter(([k]) => k.startsWith('notes/')));
    assert.deepEqual(notes.totals, { bytes: bytes(inNotes), computing: false, exact: true, files: 5, folders: [] });
    assert.deepEqual(notes.overlaps, ['/docs/']);

    assert.equal(byName.media.mode, 'write');
    assert.deepEqual(byName.media.index, { age: null, state: 'partial' });
    assert.equal(byName.media.totals.computing, true);
    assert.deepEqual(byName.spare.index, { age: null, state: 'missing' });
    assert.equal(byName.spare.totals, null);

    const lines = result.content[0].text.split('\n');
    assert.equal(lines[0], `limits=${JSON.stringify(limits)}`);
    assert.deepEqual(lines.slice(1), [
      '/docs/ full letter index=indexed overlaps=["/notes/"]',
      '/media/ write letter index=partial overlaps=[]',
      '/notes/ read letter index=indexed overlaps=["/docs/"]',
      '/spare/ read letter index=missing overlaps=[]',
    ]);
  });

  test('ls of the mounts, a stored folder and a live one', async () => {
    const root = await ok('ls', { path: '/' });
    assert.deepEqual(pathsOf(root), ['/docs/', '/media/', '/notes/', '/spare/']);
    assert.deepEqual(root.structuredContent.data.index, { state: 'mounts' });

    const stored = await ok('ls', { path: '/docs/' });
    const data = stored.structuredContent.data;
    assert.equal(data.source, 'index');
    assert.ok(data.index_age >= 40, `index_age ${data.index_age}`);
    assert.equal(data.index.state, 'indexed');
    assert.deepEqual(pathsOf(stored), ['/docs/notes/', '/docs/plans/', '/docs/report.txt']);
    // A folder shows its subtree bytes from the catalogue.
    assert.equal(data.entries[1].size, Buffer.byteLength(DOCS['plans/report-2025.md']));
    assert.equal(data.entries[2].etag, createHash('md5').update(DOCS['report.txt']).digest('hex'));
    assert.equal(data.totals.exact, true);
    assert.equal(data.totals.bytes, bytes(DOCS));
    assert.equal(
      stored.content[0].text.split('\n')[0],
      `source=index index=${JSON.stringify(data.index)} cut=false`,
    );
    assert.match(stored.content[0].text, /\n\/docs\/report\.txt\tfile\t11$/);

    // The spare bucket has no stored listing: listed live, empty.
    const spare = await ok('ls', { path: '/spare/' });
    assert.equal(spare.structuredContent.data.source, 'live');
    assert.deepEqual(pathsOf(spare), []);
  });

  test('ls fresh pages a live folder with its cursor', async () => {
    const first = await ok('ls', { path: '/docs/notes/', fresh: true, limit: 2 });
    const data = first.structuredContent.data;
    assert.equal(data.source, 'live');
    assert.equal(data.index_age, null);
    assert.deepEqual(pathsOf(first), ['/docs/notes/a.md', '/docs/notes/b.md']);
    assert.equal(data.cut, true);
    assert.equal(decode(data.cursor), '/docs/notes/b.md');
    const second = await ok('ls', { path: '/docs/notes/', fresh: true, limit: 2, cursor: data.cursor });
    assert.deepEqual(pathsOf(second), ['/docs/notes/c.txt', '/docs/notes/deep/']);
    assert.equal(second.structuredContent.data.cut, false);
    assert.equal(second.structuredContent.data.cursor, null);

    // The depth walk pages in path order too, live through the mount's prefix.
    const tree = ['/notes/a.md', '/notes/b.md', '/notes/c.txt', '/notes/deep/', '/notes/deep/d.md', '/notes/deep/report-old.md'];
    assert.deepEqual(await pageThrough('ls', { path: '/notes/', depth: 2, fresh: true, limit: 4 }), tree);
    const walk = await ok('ls', { path: '/notes/', depth: 3, fresh: true });
    assert.equal(walk.structuredContent.data.source, 'mixed');
    assert.deepEqual(walk.structuredContent.data.entries.map((e) => e.depth), [1, 1, 1, 1, 2, 2]);
  });

  test('glob matches across every mount and pages in path order', async () => {
    const all = [
      '/docs/notes/a.md',
      '/docs/notes/b.md',
      '/docs/notes/deep/d.md',
      '/docs/notes/deep/report-old.md',
      '/docs/plans/report-2025.md',
      '/media/report.md',
      '/notes/a.md',
      '/notes/b.md',
      '/notes/deep/d.md',
      '/notes/deep/report-old.md',
    ];
    const whole = await ok('glob', { pattern: '**.md' });
    const data = whole.structuredContent.data;
    assert.deepEqual(pathsOf(whole), all);
    assert.equal(data.source, 'index');
    // The live ls of /spare/ stored its listing, so its namespace is known now.
    assert.deepEqual(
      data.index.map((r) => [r.path, r.index.state]),
      [['/docs/', 'indexed'], ['/media/', 'partial'], ['/notes/', 'indexed'], ['/spare/', 'partial']],
    );
    assert.equal(data.entries[0].size, 6);
    assert.equal(typeof data.entries[0].etag, 'string');
    for (const limit of [1, 3]) {
      assert.deepEqual(await pageThrough('glob', { pattern: '**.md', limit }), all, `limit ${limit}`);
    }

    const cases = [
      [{ path: '/docs/notes/', pattern: '*.md' }, ['/docs/notes/a.md', '/docs/notes/b.md']],
      [{ path: '/media/', pattern: 'pics/*' }, ['/media/pics/dot.gif', '/media/pics/report-cover.png']],
      [{ path: '/docs/', pattern: '/docs/*/report-*' }, ['/docs/plans/report-2025.md']],
      [{ path: '/docs/', pattern: '/media/**' }, []],
      [{ path: '/spare/', pattern: '**' }, []],
    ];
    for (const [args, want] of cases) {
      const found = await ok('glob', args);
      assert.deepEqual(pathsOf(found), want, JSON.stringify(args));
      assert.equal(found.structuredContent.data.index.length, 1);
    }
  });

  test('search ranks names across mounts and pages by rank', async () => {
    const whole = await ok('search', { query: 'report' });
    const hits = whole.structuredContent.data.entries;
    // Equal scores keep the mounts' order.
    const ranked = hits.map((h) => [h.path, h.score]);
    assert.deepEqual(ranked.slice(0, 2), [
      ['/docs/report.txt', 0.949999988079071],
      ['/media/report.md', 0.949999988079071],
    ]);
    assert.deepEqual(
      ranked.slice(2).sort(),
      [
        ['/docs/notes/deep/report-old.md', 0.8999999761581421],
        ['/docs/plans/report-2025.md', 0.8999999761581421],
        ['/media/pics/report-cover.png', 0.8999999761581421],
        ['/notes/deep/report-old.md', 0.8999999761581421],
      ],
    );
    assert.deepEqual(ranked.slice(2).map(([p]) => p.split('/')[1]), ['docs', 'docs', 'media', 'notes']);
    assert.ok(hits.every((h) => h.etag === null));
    assert.equal(whole.structuredContent.data.cut, false);
    assert.equal(whole.structuredContent.data.index.length, 4);

    const first = await ok('search', { query: 'report', limit: 2 });
    assert.equal(first.structuredContent.data.cut, true);
    assert.equal(decode(first.structuredContent.data.cursor), 'rank:2');
    assert.deepEqual(await pageThrough('search', { query: 'report', limit: 2 }), hits.map((h) => h.path));

    const scoped = await ok('search', { path: '/media/', query: 'report' });
    assert.deepEqual(pathsOf(scoped).sort(), ['/media/pics/report-cover.png', '/media/report.md']);
  });

  test('refusals are tool errors that match the schema', async () => {
    const cases = [
      ['glob', { path: '/nope/', pattern: '*' }, 'OutsideWorkspace: path is outside this workspace'],
      ['search', { query: 'x', cursor: Buffer.from('rank:x').toString('base64url') }, 'InvalidArgument: invalid search cursor'],
      ['ls', { path: '/docs/', cursor: Buffer.from('abc').toString('base64url') }, 'InvalidArgument: invalid path cursor'],
      ['ls', { path: '/docs/', depth: 4 }, 'InvalidArgument: depth must be 1..=3'],
      ['ls', { path: '/docs/', limit: 1001 }, 'InvalidArgument: limit must be 1..=1000'],
      ['ls', { path: '/nope/' }, 'OutsideWorkspace'],
    ];
    for (const [name, args, want] of cases) {
      const result = await call(name, args);
      assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}`);
      assert.equal(result.structuredContent.ok, false);
      assert.ok(result.content[0].text.startsWith(want), `${name}: ${result.content[0].text}`);
    }
  });

  test('every call leaves an audit row', async () => {
    const rows = await eventually(() => {
      const all = auditRows(home).filter((r) => r.client_name === 'query-e2e');
      const tools = new Set(all.map((r) => r.tool));
      return ['mounts', 'ls', 'glob', 'search'].every((t) => tools.has(t)) &&
        all.some((r) => r.result === 'OutsideWorkspace' && r.tool === 'ls')
        ? all
        : null;
    }, 'audit rows');
    const find = (tool, result, paths) =>
      rows.find((r) => r.tool === tool && r.result === result && JSON.stringify(r.paths) === JSON.stringify(paths));
    for (const [tool, result, paths] of [
      ['mounts', 'Ok', []],
      ['ls', 'Ok', ['/docs/notes/']],
      ['glob', 'Ok', []],
      ['glob', 'Ok', ['/docs/notes/']],
      ['search', 'Ok', ['/media/']],
      ['glob', 'OutsideWorkspace', ['/nope/']],
      ['search', 'InvalidArgument', []],
      ['ls', 'InvalidArgument', ['/docs/']],
    ]) {
      const row = find(tool, result, paths);
      assert.ok(row, `no ${tool} ${result} row for ${JSON.stringify(paths)}`);
      assert.equal(row.workspace, 'q');
      assert.equal(row.client_version, '3.2');
      assert.equal(row.bytes, 0);
      assert.deepEqual(row.trash, []);
    }
  });
});
