#!/usr/bin/env bash
# Speed of the fast listing server (testing/list_server.py): loading 100,000
# keys, building and serving 1000-key pages, and overlapping the added latency
# of concurrent requests. Prints the figures and whether each goal holds;
# exits 1 when one does not.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$PWD/testing/list_server.py" <<'PY'
import http.client, importlib.util, subprocess, sys, threading, time, urllib.parse

script = sys.argv[1]
spec = importlib.util.spec_from_file_location("list_server", script)
ls = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ls)
failed = False

def goal(text, holds):
    global failed
    failed |= not holds
    print(f"  goal: {text}: {'yes' if holds else 'NO'}")

def start(*args):
    proc = subprocess.Popen([sys.executable, script, "--bucket", "bench", *args],
                            stdout=subprocess.PIPE, text=True)
    fields = dict(f.split("=") for f in proc.stdout.readline().split())
    return proc, int(fields["port"]), float(fields["load_ms"])

def get(conn, query):
    conn.request("GET", "/bench?" + urllib.parse.urlencode(query))
    r = conn.getresponse()
    body = r.read()
    assert r.status == 200, body
    return body

# In-process: the Python cost of one page, without HTTP.
bucket = ls.Bucket("bench", ls.generate("flat:100000", 1), time.time())
for label, url in (("plain", []), ("encoding-type=url", ["url"])):
    query = {"list-type": ["2"], "delimiter": ["/"], "start-after": ["file-50000"]}
    if url:
        query["encoding-type"] = url
    t = time.perf_counter(); ls.render_listing(bucket, query); first = (time.perf_counter() - t) * 1000
    t = time.perf_counter()
    for _ in range(100):
        ls.render_listing(bucket, query)
    again = (time.perf_counter() - t) * 10
    print(f"page of 1000 keys, {label}: {first:.2f} ms the first time, {again:.2f} ms cached")
    goal("a 1000-key page costs under 2 ms of Python", first < 2 and again < 2)

proc, port, load_ms = start("--gen", "flat:100000")
try:
    print(f"server loaded 100000 keys in {load_ms:.0f} ms")
    goal("100,000 keys load in under 1 s", load_ms < 1000)
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for round_ in ("first", "second"):
        t = time.perf_counter(); pages = 0; token = None
        while True:
            query = {"list-type": "2"}
            if token:
                query["continuation-token"] = token
            body = get(conn, query).decode()
            pages += 1
            token = body.split("<NextContinuationToken>")[1].split("<")[0] if "<NextContinuationToken>" in body else None
            if not token:
                break
        ms = (time.perf_counter() - t) * 1000
        print(f"listed 100000 keys in {pages} pages over HTTP ({round_} pass): {ms:.0f} ms, {ms / pages:.2f} ms a page, "
              f"{100000 / ms * 1000:.0f} keys/s")
    goal("a page over HTTP in under 5 ms", ms / pages < 5)
finally:
    proc.terminate(); proc.wait()

latency_ms, threads, per_thread = 50, 16, 5
proc, port, _ = start("--gen", "flat:20000", "--latency-ms", str(latency_ms))
try:
    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port)
        for _ in range(per_thread):
            get(conn, {"list-type": "2", "max-keys": "100"})
    t = time.perf_counter()
    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for th in pool: th.start()
    for th in pool: th.join()
    ms = (time.perf_counter() - t) * 1000
    ideal = latency_ms * per_thread
    print(f"{threads} connections x {per_thread} requests with {latency_ms} ms latency: {ms:.0f} ms "
          f"(overlapped: {ideal} ms, one at a time: {ideal * threads} ms)")
    goal("concurrent requests overlap their latency (under 2x the overlapped time)", ms < 2 * ideal)
finally:
    proc.terminate(); proc.wait()
sys.exit(1 if failed else 0)
PY
