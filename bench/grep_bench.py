#!/usr/bin/env python3
"""grep through wexa-agent against downloading the folder and searching it.

1,000 text files of 64 KiB (62.5 MiB) in one folder on moto; the pattern
matches a few hundred lines in all. Ours: one tools/call of grep through the
built binary (grep_total_bytes 64 MiB, grep_files 1000, limit 1000,
backend_concurrency 8), first with the candidates listed live (no index
yet), then from the catalogue, after record_index has recorded a complete
index of the mount as the desktop application leaves it. Each phase checks
that grep answered from the route it is named for. The peer: awscli
(s3.max_concurrent_requests 8) copies the folder into a temporary folder,
then rg and grep -rE search it. Every side must find the same lines. Goal:
our grep, live and from the catalogue, is not slower than the download plus
rg. Each figure is printed with the load average it ran under.

Usage: grep_bench.py <wexa-agent binary> <record_index binary>. Prints
figures; exits 1 when the goal is missed, the sides disagree or a phase
took the wrong route.
"""
import concurrent.futures
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

FILES = 1000
FILE_BYTES = 64 * 1024
PATTERN = "ERROR code=[0-9]+ timeout"
BUCKET = "bench-grep"
FOLDER = "corpus"
RUNS = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def file_text(f):
    lines = []
    size = 0
    n = 0
    while True:
        n += 1
        if (f * 131 + n) % 2500 == 0:
            line = f"f{f:04d} l{n:05d} ERROR code={f * 7 + n} timeout while reading the block map\n"
        else:
            line = f"f{f:04d} l{n:05d} lorem ipsum dolor sit amet, consectetur adipiscing elit\n"
        if size + len(line) > FILE_BYTES:
            break
        lines.append(line)
        size += len(line)
    text = "".join(lines)
    return (text + "x" * (FILE_BYTES - len(text) - 1) + "\n").encode()


def start_moto():
    port = free_port()
    child = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    endpoint = f"http://127.0.0.1:{port}"
    for _ in range(300):
        try:
            urllib.request.urlopen(endpoint + "/", timeout=1).read()
            return child, endpoint
        except Exception:
            time.sleep(0.05)
    child.kill()
    sys.exit("moto_server did not start")


def put(endpoint, key, body):
    req = urllib.request.Request(f"{endpoint}/{BUCKET}/{key}", data=body, method="PUT",
                                 headers={"Content-Type": "text/plain"})
    urllib.request.urlopen(req).read()


class Agent:
    """The binary over its standard input and output, one JSON-RPC line each way."""

    def __init__(self, binary, home):
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.child = subprocess.Popen([binary, "mcp", "--workspace", "bench"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.next_id = 1
        self.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                    "clientInfo": {"name": "grep-bench", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.child.stdin.write((json.dumps(message) + "\n").encode())
        self.child.stdin.flush()

    def request(self, method, params):
        rid = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        while True:
            line = self.child.stdout.readline()
            if not line:
                sys.exit("wexa-agent closed its output: " + self.child.stderr.read().decode())
            answer = json.loads(line)
            if answer.get("id") == rid:
                if "error" in answer:
                    sys.exit(f"{method} failed: {answer['error']}")
                return answer["result"]

    def tool(self, name, arguments):
        result = self.request("tools/call", {"name": name, "arguments": arguments})
        if result.get("isError"):
            sys.exit(f"{name} failed: {result}")
        return result["structuredContent"]["data"]

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=30)


def timed(f):
    start = time.perf_counter()
    value = f()
    return time.perf_counter() - start, value


def median(xs):
    return sorted(xs)[len(xs) // 2]


def load_average():
    """The machines are shared: each figure is printed with the load it ran under."""
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def search_lines(output, root):
    """'path:line:text' lines of rg or grep -rn, made relative to the folder."""
    out = set()
    for line in output.splitlines():
        path, number, text = line.split(":", 2)
        out.add(f"{os.path.relpath(path, root)}:{number}:{text}")
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, record_index = sys.argv[1], sys.argv[2]
    for tool in ("moto_server", "aws", "rg", "grep"):
        if shutil.which(tool) is None:
            sys.exit(f"grep_bench needs {tool} (scripts/setup installs ripgrep; awscli and moto come with python)")

    moto, endpoint = start_moto()
    work = tempfile.mkdtemp(prefix="wexa-grep-bench-")
    try:
        urllib.request.urlopen(urllib.request.Request(f"{endpoint}/{BUCKET}", method="PUT")).read()
        bodies = {f"{FOLDER}/f{f:04d}.txt": file_text(f) for f in range(FILES)}
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(lambda kv: put(endpoint, *kv), bodies.items()))
        expected = set()
        for key, body in bodies.items():
            for n, line in enumerate(body.decode().split("\n")[:-1], 1):
                if " ERROR code=" in line:
                    expected.add(f"{key}:{n}:{line}")
        total = sum(len(b) for b in bodies.values())

        home = os.path.join(work, "home")
        support = os.path.join(home, "Library", "Application Support", "jorvo")
        os.makedirs(support)
        with open(os.path.join(support, "profiles.json"), "w") as f:
            json.dump([{"name": "moto", "endpoint": endpoint, "region": "us-east-1", "bucket": BUCKET,
                        "access_key_id": "testing", "secret_access_key": "testing"}], f)
        with open(os.path.join(support, "agent.json"), "w") as f:
            json.dump({"workspaces": [{"name": "bench", "mounts": [
                {"name": "m", "profile": "moto", "bucket": BUCKET, "prefix": "", "mode": "read"}],
                "limits": {"grep_total_bytes": 64 * 1024 * 1024, "grep_files": 1000,
                           "backend_concurrency": 8}}]}, f)

        agent = Agent(binary, home)
        args = {"path": f"/m/{FOLDER}", "pattern": PATTERN, "limit": 1000}

        def ours(phase, source):
            """grep RUNS times; each answer must come from `source` and cover every file."""
            samples = []
            for _ in range(RUNS):
                seconds, data = timed(lambda: agent.tool("grep", args))
                if data["source"] != source or data["cut"] or data["scanned"] != FILES:
                    sys.exit(f"{phase} phase: unexpected grep answer: source={data['source']} (expected "
                             f"{source}) index={json.dumps(data['index'])} cut={data['cut']} "
                             f"scanned={data['scanned']} (expected {FILES}) skipped={data['skipped']}")
                found = {f"{m['path'][len('/m/'):]}:{m['line']}:{m['text']}" for m in data["matches"]}
                samples.append(seconds)
            return samples, found, data["bytes"], load_average()

        live, live_found, live_bytes, live_load = ours("live", "live")
        # The desktop application indexes the bucket while the agent runs;
        # from then on grep takes its candidates from the catalogue.
        r = subprocess.run([record_index, "bench", "m"], env={"HOME": home, "PATH": os.environ.get("PATH", "")},
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"record_index failed ({r.returncode}): {r.stderr.strip()}")
        recorded = r.stdout.strip()
        state = agent.tool("mounts", {})["mounts"][0]["index"]["state"]
        if state != "indexed":
            sys.exit(f"after record_index the mount's index state is {state}, expected indexed")
        indexed, index_found, index_bytes, index_load = ours("catalogue", "index")
        agent.close()

        config = os.path.join(work, "aws-config")
        with open(config, "w") as f:
            f.write("[default]\nregion = us-east-1\ns3 =\n  max_concurrent_requests = 8\n")
        aws_env = dict(os.environ, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing",
                       AWS_CONFIG_FILE=config, AWS_SHARED_CREDENTIALS_FILE="/dev/null",
                       AWS_EC2_METADATA_DISABLED="true")
        peer_download, peer_rg, peer_grep = [], [], []
        rg_found = grep_found = set()
        for run in range(RUNS):
            target = os.path.join(work, f"download-{run}")
            seconds, r = timed(lambda: subprocess.run(
                ["aws", "s3", "cp", "--recursive", "--only-show-errors", "--endpoint-url", endpoint,
                 f"s3://{BUCKET}/{FOLDER}/", os.path.join(target, FOLDER)],
                env=aws_env, capture_output=True, text=True))
            if r.returncode != 0:
                sys.exit("aws s3 cp failed: " + r.stderr)
            peer_download.append(seconds)
            seconds, r = timed(lambda: subprocess.run(["rg", "-n", "--no-heading", "--no-config", PATTERN, target],
                                                      capture_output=True, text=True))
            peer_rg.append(seconds)
            rg_found = search_lines(r.stdout, target)
            seconds, r = timed(lambda: subprocess.run(["grep", "-rnE", PATTERN, target],
                                                      capture_output=True, text=True))
            peer_grep.append(seconds)
            grep_found = search_lines(r.stdout, target)
            shutil.rmtree(target)
        peer_load = load_average()

        ours_live, ours_index = median(live), median(indexed)
        download, rg, grep = median(peer_download), median(peer_rg), median(peer_grep)
        peer = download + rg
        print(f"grep of {FILES} files of {FILE_BYTES // 1024} KiB ({total / 2**20:.1f} MiB) on moto, "
              f"{len(expected)} matching lines; median of {RUNS} runs")
        print(f"  {recorded}")
        print(f"  ours, live listing:      {ours_live:7.3f} s  ({live_bytes / 2**20 / ours_live:6.1f} MiB/s)"
              f"  ({live_load})")
        print(f"  ours, catalogue listing: {ours_index:7.3f} s  ({index_bytes / 2**20 / ours_index:6.1f} MiB/s)"
              f"  ({index_load})")
        print(f"  awscli download:         {download:7.3f} s")
        print(f"  rg on the download:      {rg:7.3f} s")
        print(f"  grep -rE on the download:{grep:7.3f} s")
        print(f"  peer (download + rg):    {peer:7.3f} s  ({peer_load})")
        print(f"  ours live / peer  {ours_live / peer:.3f}")
        print(f"  ours catalogue / peer  {ours_index / peer:.3f}")
        print(f"  download + grep -rE: {download + grep:.3f} s")

        agree = live_found == expected and index_found == expected and rg_found == expected and grep_found == expected
        print(("  same lines on every side: yes" if agree else
               f"  same lines on every side: NO (ours live {len(live_found)}, ours catalogue {len(index_found)}, "
               f"rg {len(rg_found)}, grep {len(grep_found)}, expected {len(expected)})"))
        met = agree and ours_live <= peer and ours_index <= peer
        print(f"goal {'met' if met else 'MISSED'}: our grep (live and catalogue) <= awscli download + rg")
        return 0 if met else 1
    finally:
        moto.terminate()
        moto.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
