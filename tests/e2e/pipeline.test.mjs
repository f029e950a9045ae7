// stat, read and share through the official MCP client against moto, with
// the audit rows they leave in the catalogue. Every call follows listTools,
// so the SDK checks each structuredContent against the tool's output schema.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Home, Moto, Session, auditRows, eventually, makeCatalogue, workspace } from './harness.mjs';

describe('stat, read and share through the SDK', () => {
  let moto;
  let home;
  let session;
  before(async () => {
    moto = await Moto.start();
    await moto.createBucket('e2e-docs');
    const ten = Array.from({ length: 10 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
    await moto.putObject('e2e-docs', 'notes/ten.txt', ten);
    await moto.putObject('e2e-docs', 'notes/empty.txt', '');
    await moto.putObject('e2e-docs', 'notes/crlf.txt', 'a\r\nb\r\n');
    await moto.putObject('e2e-docs', 'pics/dot.gif', Buffer.from('GIF89a\x01\x00\x01\x00', 'latin1'));
    home = new Home();
    home.writeProfiles(moto.endpoint);
    home.writeAgentJson({ workspaces: [workspace('docs', ['e2e-docs'])] });
    await makeCatalogue(home, 'docs');
    session = await Session.open(home, 'docs', { clientName: 'pipeline-e2e', clientVersion: '7.1' });
    assert.equal(session.tools.length, 15);
  });
  after(async () => {
    await session?.close();
    assert.equal(session?.stderr ?? '', '');
    home?.remove();
    moto?.stop();
  });

  const call = (name, args) => session.client.callTool({ name, arguments: args });

  test('stat of a file, a folder, a mount root and the root', async () => {
    const file = await call('stat', { path: '/e2e-docs/notes/ten.txt' });
    assert.equal(file.isError, false);
    assert.equal(file.structuredContent.ok, true);
    assert.equal(file.structuredContent.data.size, 71);
    const folder = await call('stat', { path: '/e2e-docs/notes' });
    assert.equal(folder.isError, false);
    const root = await call('stat', { path: '/e2e-docs/' });
    assert.equal(root.isError, false);
    const top = await call('stat', { path: '/' });
    assert.equal(top.isError, true);
    assert.equal(top.structuredContent.ok, false);
  });

  test('read pages a text file with its cursor', async () => {
    const first = await call('read', { path: '/e2e-docs/notes/ten.txt', limit: 3 });
    assert.equal(first.isError, false, JSON.stringify(first));
    assert.match(first.content[0].text, /line 1\n.*line 2\n.*line 3/s);
    const cursor = first.structuredContent.data.cursor;
    assert.equal(typeof cursor, 'string');
    const second = await call('read', { path: '/e2e-docs/notes/ten.txt', limit: 3, cursor });
    assert.match(second.content[0].text, /line 4/);
    assert.doesNotMatch(second.content[0].text, /line 3\n/);
    const tail = await call('read', { path: '/e2e-docs/notes/ten.txt', offset: 8 });
    assert.match(tail.content[0].text, /line 9\n.*line 10/s);
    assert.equal(tail.structuredContent.data.cursor, null);
  });

  test('read of an empty file, CR LF lines and a picture', async () => {
    const empty = await call('read', { path: '/e2e-docs/notes/empty.txt' });
    assert.equal(empty.isError, false);
    const crlf = await call('read', { path: '/e2e-docs/notes/crlf.txt' });
    assert.equal(crlf.isError, false);
    const gif = await call('read', { path: '/e2e-docs/pics/dot.gif' });
    assert.equal(gif.isError, false);
    assert.equal(gif.content.length, 2);
    assert.equal(gif.content[1].type, 'image');
    assert.equal(gif.content[1].mimeType, 'image/gif');
  });

  test('a missing object, a bad cursor and a folder fail as tool errors', async () => {
    const missing = await call('read', { path: '/e2e-docs/nope.txt' });
    assert.equal(missing.isError, true);
    assert.equal(missing.structuredContent.error.code, 'NotFound');
    assert.equal(missing.content[0].text, 'NotFound: workspace object not found');
    const bad = await call('read', { path: '/e2e-docs/notes/ten.txt', cursor: 'a=' });
    assert.equal(bad.structuredContent.error.code, 'InvalidArgument');
    const unknown = await call('frobnicate', {});
    assert.equal(unknown.content[0].text, 'InvalidArgument: unknown tool');
  });

  test('share gives a URL that fetches the object', async () => {
    const shared = await call('share', { path: '/e2e-docs/notes/ten.txt', ttl: 60 });
    assert.equal(shared.isError, false, JSON.stringify(shared));
    assert.equal(shared.structuredContent.data.ttl, 60);
    const res = await fetch(shared.structuredContent.data.url);
    assert.equal(res.status, 200);
    assert.match(await res.text(), /^line 1\n/);
  });

  test('every call leaves an audit row with the client name', async () => {
    const rows = await eventually(() => {
      const all = auditRows(home).filter((r) => r.client_name === 'pipeline-e2e');
      return all.some((r) => r.tool === 'share') && all.some((r) => r.tool === 'frobnicate') ? all : null;
    }, 'audit rows');
    const share = rows.find((r) => r.tool === 'share');
    assert.deepEqual(share.paths, ['/e2e-docs/notes/ten.txt']);
    assert.equal(share.result, 'Ok');
    assert.equal(share.client_version, '7.1');
    assert.equal(share.workspace, 'docs');
    const unknown = rows.find((r) => r.tool === 'frobnicate');
    assert.equal(unknown.result, 'InvalidArgument');
    assert.deepEqual(unknown.trash, []);
  });
});
