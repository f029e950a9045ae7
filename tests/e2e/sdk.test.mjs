// The binary with the official MCP client: handshake, server information,
// ping, and the tool list.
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

  test('lists the fifteen tools and serves them', async () => {
    const session = await Session.open(home, 'docs');
    try {
      const { tools } = await session.client.listTools();
      assert.deepEqual(
        tools.map((t) => t.name).sort(),
        ['cp', 'edit', 'glob', 'grep', 'job', 'ls', 'mkdir', 'mounts', 'mv', 'read', 'rm', 'search', 'share', 'stat', 'write'],
      );
      const mounts = await session.client.callTool({ name: 'mounts', arguments: {} });
      assert.equal(mounts.isError, false, JSON.stringify(mounts));
    } finally {
      await session.close();
    }
  });
});
