// The end-to-end harness: a temporary HOME with agent.json, profiles.json and
// a catalogue, a moto_server of its own on a free loopback port, and the
// wexa-agent binary started through the MCP SDK's stdio transport (or raw).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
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

// One MCP session with the binary, the tools listed. Anything but protocol on
// stdout, or any transport error, fails the test at close().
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
    // The client keeps each tool's output schema from this list and checks
    // every later structuredContent against it.
    session.tools = (await client.listTools()).tools;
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

// The rows of the catalogue's agent_audit table, oldest first, read with the
// machine's python3 (Node 20 has no SQLite of its own).
export function auditRows(home) {
  const script =
    'import json,sqlite3,sys\n' +
    'c=sqlite3.connect(sys.argv[1])\n' +
    'rows=c.execute("SELECT tool,paths,bytes,result,trash,client_name,client_version,workspace FROM agent_audit ORDER BY id").fetchall()\n' +
    'print(json.dumps([dict(zip(["tool","paths","bytes","result","trash","client_name","client_version","workspace"],r)) for r in rows]))\n';
  const out = execFileSync('python3', ['-c', script, home.catalogue], { encoding: 'utf8' });
  return JSON.parse(out).map((r) => ({ ...r, paths: JSON.parse(r.paths), trash: JSON.parse(r.trash) }));
}

// Takes the catalogue's write lock from another process, as the desktop
// application does during an index run, and keeps it `seconds`. Resolves once
// the lock is held; `released` settles when the holder has committed.
export async function holdWriteLock(home, seconds) {
  const script =
    'import sqlite3,sys,time\n' +
    'c=sqlite3.connect(sys.argv[1],isolation_level=None)\n' +
    'c.execute("BEGIN IMMEDIATE")\n' +
    'print("locked",flush=True)\n' +
    'time.sleep(float(sys.argv[2]))\n' +
    'c.execute("COMMIT")\n';
  const child = spawn('python3', ['-c', script, home.catalogue, String(seconds)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const released = new Promise((resolve) => child.on('exit', resolve));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { if (String(d).includes('locked')) resolve(); });
    child.on('exit', (code) => reject(new Error(`the lock holder ended early (${code})`)));
  });
  return { released };
}

// The catalogue key of a bucket's namespace on the profiles that
// writeProfiles gives (no storage root).
export function namespaceKey(endpoint, bucket) {
  return `${endpoint}\nus-east-1\n${bucket}\n`;
}

// Writes a complete index of one namespace the way the desktop application
// leaves it after an index run: every folder listed, with subtree totals and
// one row per entry. `files` maps backend keys to their bodies; `indexedAt`
// (Unix seconds, or null) marks the last complete index, and `running`
// leaves an index run open. Python's sqlite3, like auditRows.
export function indexNamespace(home, { key, files, indexedAt, running = false, modified = 1700000000 }) {
  const script = `
import hashlib, json, sqlite3, sys
spec = json.load(sys.stdin)
c = sqlite3.connect(sys.argv[1])
c.execute("PRAGMA foreign_keys = ON")
ns = c.execute("INSERT INTO namespaces (key, indexed_at, totals_exact) VALUES (?, ?, 1)",
               (spec["key"], spec["indexedAt"])).lastrowid
files = {k: v.encode() for k, v in spec["files"].items()}
folders = {""}
for k in files:
    parts = k.split("/")[:-1]
    for i in range(1, len(parts) + 1):
        folders.add("/".join(parts[:i]) + "/")
def parent(path):
    return path[:path.rstrip("/").rfind("/") + 1]
dirs = {}
for f in sorted(folders):
    inside = [k for k in files if k.startswith(f)]
    below = [g for g in folders if g != f and g.startswith(f)]
    dirs[f] = c.execute(
        "INSERT INTO dirs (ns, path, listed_at, last_used, bytes, files, folders) VALUES (?, ?, ?, ?, ?, ?, ?)",
        (ns, f, spec["listedAt"], spec["listedAt"], sum(len(files[k]) for k in inside), len(inside), len(below))).lastrowid
for f in sorted(folders - {""}):
    c.execute("INSERT INTO objects (dir, name, is_dir, size) VALUES (?, ?, 1, 0)",
              (dirs[parent(f)], f[len(parent(f)):-1]))
for k, body in sorted(files.items()):
    c.execute("INSERT INTO objects (dir, name, is_dir, size, modified, etag) VALUES (?, ?, 0, ?, ?, ?)",
              (dirs[parent(k)], k[len(parent(k)):], len(body), spec["modified"], hashlib.md5(body).hexdigest()))
if spec["running"]:
    c.execute("INSERT INTO index_runs (ns, gen, started_at) VALUES (?, 1, ?)", (ns, spec["listedAt"]))
c.commit()
`;
  const listedAt = indexedAt ?? Math.floor(Date.now() / 1000) - 60;
  execFileSync('python3', ['-c', script, home.catalogue], {
    input: JSON.stringify({ key, files, indexedAt, running, modified, listedAt }),
  });
}

// Polls `probe` until it returns a truthy value (or 30 s pass); returns it.
export async function eventually(probe, what = 'condition') {
  const deadline = Date.now() + 30000;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Our fault proxy (testing/fault_proxy.py) in front of `upstream` (a Moto).
// `endpoint` is what a profile points at; `set` turns its knobs.
export class FaultProxy {
  static async start(upstream) {
    const script = path.join(HERE, '..', '..', 'testing', 'fault_proxy.py');
    const child = spawn('python3', [script, '--upstream', `127.0.0.1:${upstream.port}`], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const line = await new Promise((resolve, reject) => {
      let buffered = '';
      child.stdout.on('data', (chunk) => {
        buffered += chunk.toString('utf8');
        const end = buffered.indexOf('\n');
        if (end >= 0) resolve(buffered.slice(0, end));
      });
      child.on('exit', (code) => reject(new Error(`fault proxy exited with ${code} before it started`)));
    });
    const [word, data, control] = line.split(' ');
    assert.equal(word, 'ports', `fault proxy start line: ${line}`);
    return new FaultProxy(child, Number(data), Number(control));
  }

  constructor(child, port, controlPort) {
    this.child = child;
    this.endpoint = `http://127.0.0.1:${port}`;
    this.control = `http://127.0.0.1:${controlPort}`;
  }

  async set(knobs) {
    const res = await fetch(`${this.control}/set`, { method: 'POST', body: JSON.stringify(knobs) });
    assert.ok(res.ok, `fault proxy /set: HTTP ${res.status}`);
    await res.arrayBuffer();
  }

  // Holds the next request of `method` until release().
  holdNext(method) {
    return this.set({ hold: { count: 1, method, query: '' } });
  }
  release() {
    return this.set({ release: true });
  }

  async stats() {
    const res = await fetch(`${this.control}/stats`);
    return res.json();
  }

  stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
  }
}

// Runs the binary with `args` and returns the child with helpers to write
// lines, read answers by id and wait for its exit.
export function startRaw(home, args) {
  const child = spawn(binary(), args, { env: home.env(), stdio: ['pipe', 'pipe', 'pipe'] });
  const answers = new Map();
  const waiters = new Map();
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => {
    stdout += chunk.toString('utf8');
    let end;
    while ((end = stdout.indexOf('\n')) >= 0) {
      const message = JSON.parse(stdout.slice(0, end));
      stdout = stdout.slice(end + 1);
      answers.set(message.id, message);
      waiters.get(message.id)?.(message);
    }
  });
  child.stderr.on('data', (chunk) => (stderr += chunk.toString('utf8')));
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return {
    child,
    answers,
    get stderr() {
      return stderr;
    },
    write(message) {
      child.stdin.write(JSON.stringify(message) + '\n');
    },
    answer(id) {
      if (answers.has(id)) return Promise.resolve(answers.get(id));
      return new Promise((resolve) => waiters.set(id, resolve));
    },
    closeInput() {
      child.stdin.end();
    },
    exited,
  };
}
