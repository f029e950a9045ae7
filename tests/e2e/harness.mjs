// The end-to-end harness: a temporary HOME with agent.json, profiles.json and
// a catalogue, a moto_server of its own on a free loopback port, and the
// wexa-agent binary started through the MCP SDK's stdio transport (or raw).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SDK_VERSION = '1.32.2';

function loadSdk() {
  const pkg = path.join(HERE, 'node_modules', '@modelcontextprotocol', 'sdk', 'package.json');
  if (!fs.existsSync(pkg)) {
    throw new Error(`the MCP SDK is not installed in ${HERE}: run scripts/setup (npm ci in tests/e2e)`);
  }
  const version = JSON.parse(fs.readFileSync(pkg, 'utf8')).version;
  assert.equal(version, SDK_VERSION, `tests/e2e must run MCP SDK ${SDK_VERSION}, found ${version}`);
  return version;
}
export const sdkVersion = loadSdk();
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');

// The binary under test: ctest passes the build folder.
export function binary() {
  const dir = process.env.WEXA_BINARY_DIR;
  if (!dir) throw new Error('WEXA_BINARY_DIR is not set: run these tests through ctest');
  const bin = path.join(dir, 'agent', 'wexa-agent');
  if (!fs.existsSync(bin)) throw new Error(`no wexa-agent binary at ${bin}: build it first`);
  return bin;
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// A moto_server of our own, stopped by its pid.
export class Moto {
  static async start() {
    const found = spawnSync('sh', ['-c', 'command -v moto_server'], { encoding: 'utf8' });
    if (found.status !== 0) {
      throw new Error("moto_server is required: install it with `python3 -m pip install 'moto[server]'`");
    }
    const port = await freePort();
    const child = spawn('moto_server', ['-H', '127.0.0.1', '-p', String(port)], { stdio: 'ignore' });
    const moto = new Moto(child, port);
    const deadline = Date.now() + 60_000;
    for (;;) {
      try {
        const res = await fetch(moto.endpoint + '/');
        await res.arrayBuffer();
        return moto;
      } catch (e) {
        if (child.exitCode !== null || Date.now() > deadline) {
          moto.stop();
          throw new Error(`moto_server did not come up on port ${port}: ${e.message}`);
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.endpoint = `http://127.0.0.1:${port}`;
  }

  // moto accepts unsigned requests while it does not check signatures.
  async createBucket(bucket) {
    const res = await fetch(`${this.endpoint}/${bucket}`, { method: 'PUT' });
    assert.ok(res.ok, `create bucket ${bucket}: HTTP ${res.status} ${await res.text()}`);
  }

  async putObject(bucket, key, body) {
    const url = `${this.endpoint}/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`;
    const res = await fetch(url, { method: 'PUT', body });
    assert.ok(res.ok, `put ${bucket}/${key}: HTTP ${res.status} ${await res.text()}`);
  }

  stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
  }
}

// A temporary HOME with the two files of the application-support folder.
export class Home {
  constructor() {
    this.path = fs.mkdtempSync(path.join(os.tmpdir(), 'wexa-e2e-'));
    this.appSupport = path.join(this.path, 'Library', 'Application Support', 'jorvo');
    this.caches = path.join(this.path, 'Library', 'Caches', 'jorvo');
    fs.mkdirSync(this.appSupport, { recursive: true });
  }

  get agentJson() {
    return path.join(this.appSupport, 'agent.json');
  }
  get catalogue() {
    return path.join(this.caches, 'metadata.sqlite');
  }

  // agent.json as given: an object is written as JSON, a text as is.
  writeAgentJson(config) {
    fs.writeFileSync(this.agentJson, typeof config === 'string' ? config : JSON.stringify(config, null, 2));
  }

  // profiles.json with one profile per name, all at `endpoint`.
  writeProfiles(endpoint, names = ['moto']) {
    const profiles = names.map((name) => ({
      name,
      endpoint,
      region: 'us-east-1',
      bucket: 'default-bucket',
      access_key_id: 'testing',
      secret_access_key: 'testing',
    }));
    fs.writeFileSync(path.join(this.appSupport, 'profiles.json'), JSON.stringify(profiles, null, 2));
  }

  // The environment the binary gets: nothing of ours leaks in, except the
  // sanitizer settings of a sanitizer build.
  env() {
    const env = { HOME: this.path, PATH: process.env.PATH ?? '/usr/bin:/bin' };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    return env;
  }

  remove() {
    fs.rmSync(this.path, { recursive: true, force: true });
  }
}

// A workspace "name" with one mount per bucket, all on profile "moto".
export function workspace(name, buckets, mode = 'full', limits = undefined) {
  const ws = {
    name,
    mounts: buckets.map((bucket) => ({ name: bucket, profile: 'moto', bucket, prefix: '', mode })),
  };
  if (limits) ws.limits = limits;
  return ws;
}

// One MCP session with the binary. Anything but protocol on stdout, or any
// transport error, fails the test at close().
export class Session {
  static async open(home, name, { clientName = 'wexa-e2e', clientVersion = '1.0.0' } = {}) {
    const transport = new StdioClientTransport({
      command: binary(),
      args: ['mcp', '--workspace', name],
      env: home.env(),
      stderr: 'pipe',
    });
    const session = new Session(transport);
    // The client calls this with the version that the handshake settled.
    transport.setProtocolVersion = (version) => {
      session.protocolVersion = version;
    };
    transport.stderr.on('data', (chunk) => {
      session.stderr += chunk.toString('utf8');
    });
    const client = new Client({ name: clientName, version: clientVersion });
    client.onerror = (error) => session.errors.push(error);
    session.client = client;
    await client.connect(transport);
    return session;
  }

  constructor(transport) {
    this.transport = transport;
    this.stderr = '';
    this.errors = [];
    this.protocolVersion = undefined;
  }

  async close() {
    await this.client.close();
    assert.deepEqual(this.errors.map(String), [], 'the client saw errors on the protocol stream');
  }
}

// Runs the binary with `args`, feeding `input` to standard input and then
// closing it; resolves with the exit code, signal, stdout and stderr.
export function runRaw(home, args, input = '') {
  return runProcess(binary(), args, home.env(), input);
}

export function runProcess(command, args, env, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c.toString('utf8')));
    child.stderr.on('data', (c) => (stderr += c.toString('utf8')));
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
    child.stdin.on('error', () => {}); // the binary may exit before reading
    child.stdin.end(input);
  });
}

// An initialize request line, as a client of `version` sends it.
export function initializeLine(id = 1, version = '2025-11-25') {
  return (
    JSON.stringify({
      jsonrpc: '2.0',
      id,
      method: 'initialize',
      params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
    }) + '\n'
  );
}
export const INITIALIZED_LINE = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n';

// Starts the binary once through a handshake so its catalogue file exists.
export async function makeCatalogue(home, name) {
  const r = await runRaw(home, ['mcp', '--workspace', name], initializeLine() + INITIALIZED_LINE);
  assert.equal(r.code, 0, r.stderr);
  assert.ok(fs.existsSync(home.catalogue), 'the catalogue was not created');
}
