// The content tools through the binary and the official MCP client: write,
// a conflicting write, edit, mkdir and grep paged by its cursor, and the
// audit rows those calls leave in the catalogue.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { Home, Moto, Session, makeCatalogue, workspace } from './harness.mjs';

// The audit rows as [tool, result, bytes, trash], oldest first (python3's sqlite3).
function auditRows(home) {
  const script = [
    'import json, sqlite3, sys',
    'c = sqlite3.connect(sys.argv[1])',
    'rows = c.execute("SELECT tool, result, bytes, trash FROM agent_audit ORDER BY id").fetchall()',
    'print(json.dumps([list(r) for r in rows]))',
  ].join('\n');
  const r = spawnSync('python3', ['-c', script, home.catalogue], { encoding: 'utf8' });
  assert.equal(r.status, 0, `reading the audit rows: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

async function call(session, name, args) {
  const result = await session.client.callTool({ name, arguments: args });
  return result;
}

describe('content tools', () => {
  let moto;
  let home;
  before(async () => {
    moto = await Moto.start();
    await moto.createBucket('e2e-content');
    home = new Home();
    home.writeProfiles(moto.endpoint);
    home.writeAgentJson({ workspaces: [workspace('docs', ['e2e-content'])] });
    await makeCatalogue(home, 'docs');
  });
  after(() => {
    home?.remove();
    moto?.stop();
  });

  test('write, conflict, edit, mkdir and grep with its cursor', async () => {
    const session = await Session.open(home, 'docs');
    const body = 'alpha\nbeta needle\ngamma needle\n';
    try {
      const wrote = await call(session, 'write', { path: '/e2e-content/notes/a.txt', content: body });
      assert.equal(wrote.isError, false);
      const data = wrote.structuredContent.data;
      assert.equal(data.bytes, body.length);
      assert.deepEqual(data.trash, []);
      assert.equal(data.strength, 'strong');
      assert.equal(wrote.content[0].text, `wrote /e2e-content/notes/a.txt ${body.length} B etag=${JSON.stringify(data.etag)} strength=strong`);

      const again = await call(session, 'write', { path: '/e2e-content/notes/a.txt', content: 'other' });
      assert.equal(again.isError, true);
      assert.equal(again.structuredContent.error.code, 'Conflict');
      assert.equal(again.structuredContent.error.current_etag, data.etag);

      const edited = await call(session, 'edit', { path: '/e2e-content/notes/a.txt', old: 'beta', new: 'BETA' });
      assert.equal(edited.isError, false);
      assert.equal(edited.structuredContent.data.replacements, 1);
      assert.equal(edited.structuredContent.data.trash.length, 1);  // a full mount keeps the old version

      const made = await call(session, 'mkdir', { path: '/e2e-content/made' });
      assert.equal(made.content[0].text, 'created directory /e2e-content/made');

      await call(session, 'write', { path: '/e2e-content/notes/b.txt', content: 'needle b\n' });
      const seen = [];
      let args = { path: '/e2e-content/notes', pattern: 'needle', limit: 1 };
      for (let page = 0; page < 10; page++) {
        const found = await call(session, 'grep', args);
        assert.equal(found.isError, false, JSON.stringify(found));
        const d = found.structuredContent.data;
        for (const m of d.matches) seen.push(`${m.path}:${m.line}:${m.text}`);
        if (!d.cut) break;
        args = { ...args, cursor: d.cursor };
      }
      assert.deepEqual(seen, [
        '/e2e-content/notes/a.txt:2:BETA needle',
        '/e2e-content/notes/a.txt:3:gamma needle',
        '/e2e-content/notes/b.txt:1:needle b',
      ]);
    } finally {
      await session.close();
    }
    assert.equal(session.stderr, '');

    const rows = auditRows(home);
    const byTool = (tool) => rows.filter((r) => r[0] === tool);
    assert.deepEqual(byTool('write')[0], ['write', 'Ok', body.length, '[]']);
    assert.equal(byTool('write')[1][1], 'Conflict');
    assert.equal(byTool('write')[1][2], 0);
    const edit = byTool('edit')[0];
    assert.equal(edit[1], 'Ok');
    assert.equal(edit[2], body.length);
    assert.equal(JSON.parse(edit[3]).length, 1);
    assert.deepEqual(byTool('mkdir')[0], ['mkdir', 'Ok', 0, '[]']);
    const greps = byTool('grep');
    assert.equal(greps.length, 3);
    assert.ok(greps.every((r) => r[1] === 'Ok' && r[3] === '[]'), JSON.stringify(greps));
    assert.ok(greps[0][2] > 0, JSON.stringify(greps));
  });
});
