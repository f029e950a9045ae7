// The wexa-agent process: ping throughput after the handshake, and cold start
// (spawn to the initialize answer) with agent.json, profiles.json and a
// catalogue present. Prints figures and whether each goal holds; exits 1 when
// one is missed. Run through bench/run_agent_bench.
import { spawn } from 'node:child_process';
import os from 'node:os';

import { Home, INITIALIZED_LINE, initializeLine, makeCatalogue, workspace } from '../tests/e2e/harness.mjs';

const PINGS = 50_000;
const PING_GOAL = 50_000; // answers a second
const STARTS = 50;
const START_GOAL_MS = 50; // median

// The binary under HOME, its output split into lines as they come.
function start(home, bin) {
  const child = spawn(bin, ['mcp', '--workspace', 'bench'], { env: home.env(), stdio: ['pipe', 'pipe', 'inherit'] });
  const session = { child, lines: 0, waiters: [], exited: new Promise((r) => child.on('exit', r)) };
  let rest = '';
  child.stdout.on('data', (chunk) => {
    const text = rest + chunk.toString('utf8');
    const parts = text.split('\n');
    rest = parts.pop();
    session.lines += parts.length;
    session.waiters = session.waiters.filter((w) => !w(session.lines));
  });
  session.waitLines = (n) =>
    new Promise((resolve) => {
      const check = (count) => (count >= n ? (resolve(), true) : false);
      if (!check(session.lines)) session.waiters.push(check);
    });
  return session;
}

// The machine is shared: each figure is printed with the load it ran under.
const load = () => `load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function main() {
  const bin = process.argv[2];
  if (!bin) throw new Error('usage: agent_bench.mjs <path of wexa-agent>');
  const home = new Home();
  // The endpoint is never reached: neither benchmark touches storage.
  home.writeProfiles('http://127.0.0.1:9');
  home.writeAgentJson({ workspaces: [workspace('bench', ['b1'])] });
  let missed = false;
  try {
    await makeCatalogue(home, 'bench');

    // Pings, all written at once after the handshake.
    {
      const s = start(home, bin);
      s.child.stdin.write(initializeLine());
      await s.waitLines(1);
      let batch = INITIALIZED_LINE;
      for (let i = 0; i < PINGS; i++) batch += `{"jsonrpc":"2.0","id":${i + 2},"method":"ping"}\n`;
      const t0 = process.hrtime.bigint();
      s.child.stdin.write(batch);
      await s.waitLines(1 + PINGS);
      const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
      s.child.stdin.end();
      await s.exited;
      const rate = PINGS / seconds;
      const ok = rate >= PING_GOAL;
      missed ||= !ok;
      console.log(`pings: ${PINGS} answered in ${seconds.toFixed(3)} s: ${rate.toFixed(0)}/s, ` +
                  `${(rate / PING_GOAL).toFixed(2)}x the goal of ${PING_GOAL}/s: goal ${ok ? 'met' : 'MISSED'} (${load()})`);
    }

    // Cold starts, and the idle exit once standard input closes.
    const starts = [];
    const exits = [];
    for (let i = 0; i < STARTS; i++) {
      const t0 = process.hrtime.bigint();
      const s = start(home, bin);
      s.child.stdin.write(initializeLine() + INITIALIZED_LINE);
      await s.waitLines(1);
      starts.push(Number(process.hrtime.bigint() - t0) / 1e6);
      const t1 = process.hrtime.bigint();
      s.child.stdin.end();
      await s.exited;
      exits.push(Number(process.hrtime.bigint() - t1) / 1e6);
    }
    starts.sort((a, b) => a - b);
    exits.sort((a, b) => a - b);
    const median = percentile(starts, 50);
    const ok = median < START_GOAL_MS;
    missed ||= !ok;
    console.log(`cold start (${STARTS} starts, spawn to the initialize answer): median ${median.toFixed(1)} ms, ` +
                `p95 ${percentile(starts, 95).toFixed(1)} ms: goal (median < ${START_GOAL_MS} ms) ${ok ? 'met' : 'MISSED'} (${load()})`);
    console.log(`idle exit (stdin closed to exit): median ${percentile(exits, 50).toFixed(1)} ms, ` +
                `p95 ${percentile(exits, 95).toFixed(1)} ms (${load()})`);
  } finally {
    home.remove();
  }
  process.exit(missed ? 1 : 0);
}

await main();
