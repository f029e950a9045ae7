// The binary with the official MCP client: handshake, server information,
// ping, and the tool requests that nothing answers yet.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { Home, Moto, SDK_VERSION, Session, makeCatalogue, sdkVersion, workspace } from './harness.mjs';

describe('MCP session', () => {
  let moto;
  let home;
  before(async () => {
    moto = await Moto.start();
    await moto.createBucket('e2e-docs');
    await moto.putObject('e2e-docs', 'notes/hello.txt', 'hello\n');
    home = new Home();
    home.writeProfiles(moto.endpoint);
    home.writeAgentJson({ workspaces: [workspace('docs', ['e2e-docs'])] });
    await makeCatalogue(home, 'docs');
  });
  after(() => {
    home?.remove();
    moto?.stop();
  });

  test('runs the pinned SDK', () => {
    assert.equal(sdkVersion, SDK_VERSION);
  });

  test('handshake, server information and ping', async () => {
    const session = await Session.open(home, 'docs');
    try {
      assert.equal(session.protocolVersion, '2025-11-25');
      assert.deepEqual(session.client.getServerVersion(), { name: 'wexa-agent', version: '0.1.0' });
      assert.deepEqual(session.client.getServerCapabilities(), { tools: {} });
      assert.equal(
        session.client.getInstructions(),
        'Workspace paths are /<mount>/<key>; call mounts first to see mounts, modes and limits.',
      );
      assert.deepEqual(await session.client.ping(), {});
    } finally {
      await session.close();
    }
    assert.equal(session.stderr, '');
    assert.ok(fs.existsSync(home.catalogue));
  });

  test('tools are not served yet', async () => {
    const session = await Session.open(home, 'docs');
    try {
      await assert.rejects(session.client.listTools(), (e) => e.code === -32601);
      await assert.rejects(session.client.callTool({ name: 'mounts', arguments: {} }), (e) => e.code === -32601);
    } finally {
      await session.close();
    }
  });
});
