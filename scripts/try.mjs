// The body of scripts/try (which checks for node and moto_server first).
//
// Starts moto_server on a free loopback port, fills a sample bucket, writes
// agent.json and profiles.json for the workspace "demo" under a temporary
// HOME, and then either serves that workspace on our standard input and
// output (no arguments) or drives a short session through the MCP SDK that
// tests/e2e installs (--tour). The S3 server and the temporary HOME go away
// when the agent or the tour ends, or when we are told to stop.
//
// WEXA_AGENT names the binary to run; the default is the one that
// scripts/setup builds, build/agent/wexa-agent.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const WORKSPACE = 'demo';
const MOUNT = 'files';
const BUCKET = 'demo-files';

// In serving mode standard output belongs to the protocol: every word of
// ours goes to standard error.
function say(line) {
  process.stderr.write(`try: ${line}\n`);
}

function fail(line) {
  say(line);
  process.exit(1);
}

// An 8x8 PNG, so that read shows its image content.
const DOT_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAgElEQVR42g3JIQFFMQhA0R/n1VgNGqAxa4BB04AG0zOY24A6f8ee3ycsQQQTQijhCiP8PmUpopgSSilXGX2xWRvZ2CY2tbmb2S+c5YhjTjjlXGf8RbISSSyJpJKbTL4oViGFFVFUcYupF4d1kIMd4lCHe5jzolmNNNZEU81tpvkDiI11gUdmcuoAAAAASUVORK5CYII=',
  'base64',
);

const SAMPLES = {
  'README.md':
    '# Demo files\n\nA sample bucket that scripts/try fills on a local S3 server.\n\n' +
    '- notes.txt: plain text\n- images/dot.png: a small image\n- projects/: a nested folder\n',
  'notes.txt':
    'Shopping list\n' +
    'TODO: buy coffee\n' +
    'TODO: return the library books\n' +
    'done: water the plants\n',
  'images/dot.png': DOT_PNG,
  'projects/alpha/plan.md': '# Alpha\n\n1. Sketch the idea\n2. TODO: ask for feedback\n3. Ship it\n',
  'projects/alpha/data.csv': 'day,cups\nmon,2\ntue,3\nwed,1\n',
  'projects/beta/notes.txt': 'Beta is on hold until alpha ships.\n',
};

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Everything we start or create, undone by cleanup() exactly once.
const state = { moto: null, home: null, agent: null, cleaned: false };

async function cleanup() {
  if (state.cleaned) return;
  state.cleaned = true;
  const moto = state.moto;
  if (moto && moto.exitCode === null && moto.signalCode === null) {
    const exited = once(moto, 'exit');
    moto.kill('SIGTERM');
    const timer = setTimeout(() => moto.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
  if (state.home) fs.rmSync(state.home, { recursive: true, force: true });
}

async function startMoto() {
  const port = await freePort();
  // moto's own output would mix with the protocol on our standard output.
  const child = spawn('moto_server', ['-H', '127.0.0.1', '-p', String(port)], { stdio: 'ignore' });
  state.moto = child;
  const endpoint = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 60_000;
  for (;;) {
    try {
      const res = await fetch(endpoint + '/');
      await res.arrayBuffer();
      return endpoint;
    } catch (e) {
      if (child.exitCode !== null || Date.now() > deadline) {
        throw new Error(`moto_server did not come up on port ${port}: ${e.message}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

// moto accepts unsigned requests while it does not check signatures.
async function put(url, body) {
  const res = await fetch(url, { method: 'PUT', body });
  const text = await res.text();
  if (!res.ok) throw new Error(`PUT ${url}: HTTP ${res.status} ${text}`);
}

async function fillBucket(endpoint) {
  await put(`${endpoint}/${BUCKET}`);
  for (const [key, body] of Object.entries(SAMPLES)) {
    await put(`${endpoint}/${BUCKET}/${key.split('/').map(encodeURIComponent).join('/')}`, body);
  }
}

function writeHome(endpoint) {
  state.home = fs.mkdtempSync(path.join(os.tmpdir(), 'wexa-try-'));
  const appSupport = path.join(state.home, 'Library', 'Application Support', 'jorvo');
  fs.mkdirSync(appSupport, { recursive: true });
  const agent = {
    workspaces: [
      {
        name: WORKSPACE,
        mounts: [{ name: MOUNT, profile: 'local', bucket: BUCKET, prefix: '', mode: 'full' }],
      },
    ],
  };
  const profiles = [
    {
      name: 'local',
      endpoint,
      region: 'us-east-1',
      bucket: BUCKET,
      access_key_id: 'demo-access-key',
      secret_access_key: 'demo-secret-key',
    },
  ];
  fs.writeFileSync(path.join(appSupport, 'agent.json'), JSON.stringify(agent, null, 2) + '\n');
  fs.writeFileSync(path.join(appSupport, 'profiles.json'), JSON.stringify(profiles, null, 2) + '\n');
}

// Only HOME and PATH reach the agent (and a sanitizer build's settings), so
// nothing of the caller's proxies or AWS settings gets between it and moto.
function agentEnv() {
  const env = { HOME: state.home, PATH: process.env.PATH ?? '/usr/bin:/bin' };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

// Serving: the agent gets our standard streams and ends when the client
// closes standard input; its exit code becomes ours.
async function serve(binary) {
  const agent = spawn(binary, ['mcp', '--workspace', WORKSPACE], { stdio: 'inherit', env: agentEnv() });
  state.agent = agent;
  const [code, signal] = await once(agent, 'exit');
  return code ?? (signal ? 1 : 0);
}

function sdkModule(relative) {
  const file = path.join(ROOT, 'tests', 'e2e', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm', relative);
  if (!fs.existsSync(file)) {
    throw new Error('the MCP SDK is not installed in tests/e2e: run scripts/setup (it runs npm ci there)');
  }
  return import(pathToFileURL(file).href);
}

function show(result) {
  const lines = [];
  for (const item of result.content ?? []) {
    if (item.type === 'text') lines.push(item.text);
    else if (item.type === 'image') lines.push(`[${item.mimeType} image, ${Buffer.from(item.data, 'base64').length} bytes]`);
    else lines.push(`[${item.type} content]`);
  }
  return lines.join('\n').replace(/^/gm, '    ');
}

// A scripted session: each call and the text of its answer on standard
// output. Exit code 1 when any call answered with an error.
async function tour(binary) {
  const { Client } = await sdkModule('client/index.js');
  const { StdioClientTransport } = await sdkModule('client/stdio.js');
  const transport = new StdioClientTransport({
    command: binary,
    args: ['mcp', '--workspace', WORKSPACE],
    env: agentEnv(),
    stderr: 'pipe',
  });
  let agentErr = '';
  transport.stderr.on('data', (chunk) => (agentErr += chunk.toString('utf8')));
  const client = new Client({ name: 'wexa-try-tour', version: '1.0.0' });
  await client.connect(transport);
  await client.listTools(); // the client checks each answer against its tool's output schema

  let calls = 0;
  const failed = [];
  const call = async (name, args) => {
    calls += 1;
    process.stdout.write(`\n> ${name} ${JSON.stringify(args)}\n`);
    const result = await client.callTool({ name, arguments: args });
    process.stdout.write(show(result) + '\n');
    if (result.isError) failed.push(name);
    return result.structuredContent?.data ?? {};
  };

  const root = `/${MOUNT}`;
  await call('mounts', {});
  await call('ls', { path: `${root}/`, depth: 3 });
  await call('read', { path: `${root}/notes.txt` });
  await call('read', { path: `${root}/images/dot.png` });
  const written = await call('write', {
    path: `${root}/projects/alpha/todo.md`,
    content: '# To do\n\n- TODO: write the summary\n- TODO: plan the demo\n',
  });
  await call('edit', {
    path: `${root}/projects/alpha/todo.md`,
    old: 'plan the demo',
    new: 'give the demo',
    if_match: written.etag,
  });
  await call('grep', { path: `${root}/`, pattern: 'TODO' });
  await call('glob', { pattern: `${root}/**/*.md` });
  const copied = await call('cp', { from: `${root}/projects/alpha`, to: `${root}/projects/gamma` });
  const preview = await call('rm', { path: `${root}/projects/gamma`, recursive: true, dry_run: true });
  await call('rm', { path: `${root}/projects/gamma`, recursive: true, expect_count: preview.count });
  const shared = await call('share', { path: `${root}/README.md`, ttl: 600 });
  if (shared.url) {
    const res = await fetch(shared.url);
    const body = await res.text();
    process.stdout.write(`    GET of the link: HTTP ${res.status}, ${body.length} bytes, "${body.split('\n')[0]}"\n`);
    if (!res.ok) failed.push('share link');
  }
  await call('job', { id: copied.id ?? '1' });

  await client.close();
  if (agentErr !== '') process.stdout.write(`\nthe agent wrote on standard error:\n${agentErr}`);
  if (failed.length) {
    process.stdout.write(`\n${failed.length} of ${calls} calls answered with an error: ${failed.join(', ')}\n`);
    return 1;
  }
  process.stdout.write(`\n${calls} calls, every one answered without error\n`);
  return 0;
}

async function main() {
  const args = process.argv.slice(2);
  const touring = args.length === 1 && args[0] === '--tour';
  if (args.length > 0 && !touring) fail('usage: scripts/try [--tour]');
  const binary = process.env.WEXA_AGENT || path.join(ROOT, 'build', 'agent', 'wexa-agent');
  if (!fs.existsSync(binary)) fail(`no wexa-agent binary at ${binary}: run scripts/setup first`);

  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      // The agent's exit leads to the cleanup; without one, clean up here.
      if (state.agent && state.agent.exitCode === null) state.agent.kill(signal);
      else cleanup().then(() => process.exit(1));
    });
  }

  let code = 1;
  try {
    const endpoint = await startMoto();
    await fillBucket(endpoint);
    writeHome(endpoint);
    say(`S3 server ${endpoint}, bucket ${BUCKET}, HOME ${state.home}`);
    if (touring) {
      code = await tour(binary);
    } else {
      say(`serving workspace ${WORKSPACE} on standard input and output; close it to stop`);
      code = await serve(binary);
    }
  } catch (e) {
    say(e.message);
    code = 1;
  } finally {
    await cleanup();
  }
  process.exit(code);
}

await main();
