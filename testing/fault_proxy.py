#!/usr/bin/env python3
"""A fault-injecting HTTP/1.1 proxy for the S3 client tests.

It sits between the client and the S3 server and, on command, misbehaves:
answers 5xx, stalls, resets connections, dribbles response bodies, strips the
start-after query parameter, answers canned responses, answers GETs itself
after a fixed delay (for benchmarks), hides the etag of HEAD answers or
replaces it with another, or replaces their Content-Type,
overwrites an object upstream just before a ranged GET of it reaches the
server, drops the Range header of GETs (a server that ignores ranges and
answers 200 with the whole object) or rewrites the Content-Range of 206
answers, forwards a request and then hides the answer (the request took effect
but the client learns otherwise), floods the client with an answer of its own
of any announced length, or holds requests until released. It counts requests in flight and
their peak, and client connections dropped before their response was
complete, and logs every request it reads.

Usage: fault_proxy.py --upstream HOST:PORT
Prints "ports <data-port> <control-port>" on its first line, then serves until
killed. Both ports are on 127.0.0.1.

Control port (one request per connection):
  POST /set    JSON object of knobs to set (see Knobs below)
  POST /reset  all knobs off, counters to zero
  GET  /stats  JSON: requests, in_flight, peak, aborted, start_after_seen
  GET  /log    JSON list, one object per request read since the last reset,
               in arrival order: method, target, range (the Range header, ""
               without one), if_match (whether it carried If-Match),
               if_match_value and if_none_match (those headers, "" without
               them), copy_source, copy_source_range and
               copy_source_if_match (the x-amz-copy-source* headers, "" without
               them), headers (the names of the headers it carried, lower
               case, in order), signed_headers (the SignedHeaders list of its
               Authorization, [] without one), status
               (0 until answered or when no answer went out) and, for a
               DeleteObjects request, keys (its body's object keys, in order)
"""

import argparse
import asyncio
import json
import socket
import struct
import sys
import xml.etree.ElementTree as ET
from urllib.parse import parse_qsl, urlencode, quote


class Knobs:
    def __init__(self):
        self.fail_count = 0          # next N requests answered with fail_status
        self.fail_status = 503
        self.stall_count = 0         # next N requests: no answer for stall_seconds, then close
        self.stall_seconds = 30.0
        self.reset_count = 0         # next N requests: connection reset (RST)
        self.slow_count = 0          # next N responses: body dribbled
        self.slow_chunk = 1
        self.slow_interval_ms = 100
        self.delay_ms = 0            # every forwarded request waits this long first
        self.delay_method = {}       # method -> ms: forwarded requests of that method wait too
        self.strip_start_after = False
        self.serve_get_delay_ms = None  # answer GETs ourselves after this delay
        self.serve_get_size = 0
        self.inject = []             # canned answers: {method, query, status, body, count}
        self.strip_head_etag = False  # HEAD answers go out without their ETag
        self.head_etag = None        # HEAD answers carry this ETag instead of their own
        self.head_content_type = None  # successful HEAD answers carry this Content-Type ("": empty)
        self.overwrite_get = None    # {nth, size}: before the nth ranged GET, PUT size bytes there
        self.ranged_gets = 0         # ranged GETs forwarded since overwrite_get was set
        self.hold_count = 0          # next N matching requests wait until released
        self.hold_method = ""        # "" matches every method
        self.hold_query = ""         # matched against the target as a substring
        self.forward_then = []       # {method, query, status, count}: forwarded, answer replaced
        self.truncate_count = 0      # next N answers with a body: head, truncate_bytes, close
        self.truncate_bytes = 0
        self.ignore_range = False    # GETs go upstream without their Range header
        self.content_range = None    # 206 answers carry this Content-Range ("": none)
        self.flood = []              # answers of our own making (answer_flood)


class Stats:
    def __init__(self):
        self.requests = 0
        self.in_flight = 0
        self.peak = 0
        self.aborted = 0
        self.start_after_seen = 0

    def as_dict(self):
        return dict(requests=self.requests, in_flight=self.in_flight, peak=self.peak,
                    aborted=self.aborted, start_after_seen=self.start_after_seen)


KNOBS = Knobs()
STATS = Stats()
LOG = []              # one dict per request read, in arrival order
RELEASE = None        # asyncio.Event that held requests wait for; made in main()
UPSTREAM = ("127.0.0.1", 0)

REASONS = {200: "OK", 204: "No Content", 206: "Partial Content", 400: "Bad Request",
           403: "Forbidden", 404: "Not Found", 409: "Conflict", 412: "Precondition Failed",
           429: "Too Many Requests", 500: "Internal Server Error", 501: "Not Implemented",
           502: "Bad Gateway", 503: "Service Unavailable"}

ERROR_CODES = {500: "InternalError", 503: "SlowDown", 429: "SlowDown"}


class ClientGone(Exception):
    pass


def parse_head(raw):
    lines = raw.decode("latin-1").split("\r\n")
    first = lines[0]
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return first, headers


def header(headers, name):
    name = name.lower()
    for k, v in headers:
        if k.lower() == name:
            return v
    return None


def build_response(status, headers, body, head_only=False):
    out = [f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}"]
    have_length = False
    for k, v in headers:
        kl = k.lower()
        if kl in ("connection", "transfer-encoding", "keep-alive"):
            continue
        if kl == "content-length":
            if not head_only:
                continue
            have_length = True
        out.append(f"{k}: {v}")
    if not head_only:
        out.append(f"Content-Length: {len(body)}")
    elif not have_length:
        out.append("Content-Length: 0")
    out.append("Connection: keep-alive")
    return ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")


async def answer_xml(writer, entry, status, payload):
    """Answers the proxy's own XML response and logs its status."""
    entry["status"] = status
    writer.write(build_response(status, [("Content-Type", "application/xml")], payload) + payload)
    await writer.drain()


def error_body(status):
    code = ERROR_CODES.get(status, "InjectedError")
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f'<Message>injected failure</Message></Error>').encode()


async def read_chunked(reader):
    body = bytearray()
    while True:
        line = await reader.readuntil(b"\r\n")
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            while (await reader.readuntil(b"\r\n")) != b"\r\n":
                pass
            return bytes(body)
        body += await reader.readexactly(size)
        await reader.readexactly(2)


async def forward(method, target, headers, body):
    """Sends the request upstream on a fresh connection; returns (status, headers, body)."""
    r, w = await asyncio.open_connection(*UPSTREAM)
    try:
        lines = [f"{method} {target} HTTP/1.1"]
        for k, v in headers:
            if k.lower() in ("connection", "keep-alive"):
                continue
            lines.append(f"{k}: {v}")
        lines.append("Connection: close")
        w.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        await w.drain()
        raw = await r.readuntil(b"\r\n\r\n")
        first, rheaders = parse_head(raw[:-4])
        status = int(first.split(" ")[1])
        if method == "HEAD" or status in (204, 304):
            rbody = b""
        elif (header(rheaders, "transfer-encoding") or "").lower() == "chunked":
            rbody = await read_chunked(r)
        elif header(rheaders, "content-length") is not None:
            rbody = await r.readexactly(int(header(rheaders, "content-length")))
        else:
            rbody = await r.read()
        return status, rheaders, rbody
    finally:
        w.close()


async def watch_gone(reader):
    """Completes when the client closes its side."""
    while True:
        data = await reader.read(1)
        if not data:
            return


async def wait_or_gone(reader, seconds):
    """Sleeps, or raises ClientGone when the client disconnects first."""
    gone = asyncio.ensure_future(watch_gone(reader))
    try:
        done, _ = await asyncio.wait({gone}, timeout=seconds)
        if gone in done:
            raise ClientGone()
    finally:
        gone.cancel()
        # The watcher must be gone before anyone reads this stream again.
        try:
            await gone
        except (asyncio.CancelledError, ConnectionError):
            pass


def rewrite_target(target):
    path, sep, query = target.partition("?")
    if not sep:
        return target
    pairs = parse_qsl(query, keep_blank_values=True)
    if any(k == "start-after" for k, _ in pairs):
        STATS.start_after_seen += 1
        if KNOBS.strip_start_after:
            pairs = [(k, v) for k, v in pairs if k != "start-after"]
            query = urlencode(pairs, quote_via=quote, safe="~")
    return path + ("?" + query if query else "")


def take(items, method, target):
    """The first of `items` (inject, flood or forward_then knobs) for this
    request that has uses left, one use taken; else None."""
    for item in items:
        if item["method"] == method and item.get("query", "") in target and item["count"] > 0:
            item["count"] -= 1
            return item
    return None


async def maybe_overwrite(method, target, headers):
    """Replaces the object of the chosen ranged GET upstream before that GET is
    forwarded: a deterministic change of a source in the middle of a copy."""
    ow = KNOBS.overwrite_get
    if ow is None or method != "GET" or header(headers, "range") is None:
        return
    KNOBS.ranged_gets += 1
    if KNOBS.ranged_gets != ow["nth"]:
        return
    path = target.partition("?")[0]
    body = b"z" * ow["size"]
    # moto treats a request without credentials as anonymous and refuses it
    # the object; it checks no signatures, so the GET's credential will do.
    put_headers = [("Host", header(headers, "host") or "localhost"),
                   ("Content-Length", str(len(body))),
                   ("x-amz-content-sha256", "UNSIGNED-PAYLOAD")]
    for name in ("authorization", "x-amz-date"):
        if header(headers, name) is not None:
            put_headers.append((name, header(headers, name)))
    status, _, answer = await forward("PUT", path, put_headers, body)
    if status != 200:
        print(f"fault_proxy: overwrite of {path} answered {status}: {answer[:300]!r}", file=sys.stderr, flush=True)


def signed_headers(authorization):
    """The SignedHeaders list of a SigV4 Authorization header."""
    for part in (authorization or "").split(","):
        name, _, value = part.strip().partition("=")
        if name == "SignedHeaders":
            return value.split(";")
    return []


def delete_keys(target, body):
    """The object keys of a DeleteObjects body, else None."""
    _, _, query = target.partition("?")
    if not any(k == "delete" for k, _ in parse_qsl(query, keep_blank_values=True)):
        return None
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return []
    return [el.text or "" for el in root.iter() if el.tag.split("}")[-1] == "Key"]


FILLER = b"<" * 65536


async def answer_flood(writer, entry, item):
    """Answers `item`'s status with `length` filler bytes, behind a
    Content-Length of `length` or, with `chunked`, in chunks. Sends until
    done or the client hangs up."""
    status = item["status"]
    length = int(item["length"])
    chunked = bool(item.get("chunked"))
    out = [f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}", "Content-Type: application/xml"]
    if item.get("content_range"):
        out.append(f"Content-Range: {item['content_range']}")
    out.append("Transfer-Encoding: chunked" if chunked else f"Content-Length: {length}")
    entry["status"] = status
    writer.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
    sent = 0
    while sent < length:
        chunk = FILLER[:min(len(FILLER), length - sent)]
        writer.write(b"%x\r\n%s\r\n" % (len(chunk), chunk) if chunked else chunk)
        sent += len(chunk)
        await writer.drain()
        if writer.is_closing():
            raise ClientGone()
    if chunked:
        writer.write(b"0\r\n\r\n")
    await writer.drain()


def takes_hold(method, target):
    if KNOBS.hold_count <= 0:
        return False
    if KNOBS.hold_method and KNOBS.hold_method != method:
        return False
    return KNOBS.hold_query in target


def release_held():
    global RELEASE
    RELEASE.set()
    RELEASE = asyncio.Event()


def reset_socket(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def handle_one(reader, writer, method, target, headers, body, entry):
    """Answers one request, noting its status in `entry`. Returns False when
    the connection must end."""
    if takes_hold(method, target):
        KNOBS.hold_count -= 1
        await RELEASE.wait()
    if KNOBS.reset_count > 0:
        KNOBS.reset_count -= 1
        reset_socket(writer)
        return False
    if KNOBS.stall_count > 0:
        KNOBS.stall_count -= 1
        await wait_or_gone(reader, KNOBS.stall_seconds)
        writer.close()
        return False
    if KNOBS.fail_count > 0:
        KNOBS.fail_count -= 1
        await answer_xml(writer, entry, KNOBS.fail_status, error_body(KNOBS.fail_status))
        return True
    item = take(KNOBS.forward_then, method, target)
    if item is not None:
        # The request takes effect upstream; the client never learns it did.
        await forward(method, rewrite_target(target), headers, body)
        status = item["status"]
        if status == 0:
            await wait_or_gone(reader, 3600)
            writer.close()
            return False
        await answer_xml(writer, entry, status, error_body(status))
        return True
    item = take(KNOBS.inject, method, target)
    if item is not None:
        await answer_xml(writer, entry, item["status"], item["body"].encode())
        return True
    item = take(KNOBS.flood, method, target)
    if item is not None:
        await answer_flood(writer, entry, item)
        return True
    if KNOBS.serve_get_delay_ms is not None and method == "GET":
        await wait_or_gone(reader, KNOBS.serve_get_delay_ms / 1000.0)
        payload = b"x" * KNOBS.serve_get_size
        entry["status"] = 200
        writer.write(build_response(200, [("ETag", '"bench"')], payload) + payload)
        await writer.drain()
        return True
    if KNOBS.delay_ms:
        await wait_or_gone(reader, KNOBS.delay_ms / 1000.0)
    if KNOBS.delay_method.get(method):
        await wait_or_gone(reader, KNOBS.delay_method[method] / 1000.0)
    await maybe_overwrite(method, target, headers)
    if method == "GET" and KNOBS.ignore_range:
        headers = [(k, v) for k, v in headers if k.lower() != "range"]
    status, rheaders, rbody = await forward(method, rewrite_target(target), headers, body)
    if status == 206 and KNOBS.content_range is not None:
        rheaders = [(k, v) for k, v in rheaders if k.lower() != "content-range"]
        if KNOBS.content_range:
            rheaders.append(("Content-Range", KNOBS.content_range))
    if method == "HEAD" and KNOBS.strip_head_etag:
        rheaders = [(k, v) for k, v in rheaders if k.lower() != "etag"]
    if method == "HEAD" and KNOBS.head_etag is not None and status == 200:
        rheaders = [(k, v) for k, v in rheaders if k.lower() != "etag"] + [("ETag", KNOBS.head_etag)]
    if method == "HEAD" and KNOBS.head_content_type is not None and status == 200:
        rheaders = [(k, v) for k, v in rheaders if k.lower() != "content-type"]
        rheaders.append(("Content-Type", KNOBS.head_content_type))
    entry["status"] = status
    head = build_response(status, rheaders, rbody, head_only=(method == "HEAD"))
    if method == "HEAD":
        rbody = b""
    if KNOBS.truncate_count > 0 and rbody:
        # The head promises the whole body; the connection ends short of it.
        KNOBS.truncate_count -= 1
        writer.write(head + rbody[:KNOBS.truncate_bytes])
        await writer.drain()
        writer.close()
        return False
    if KNOBS.slow_count > 0 and rbody:
        KNOBS.slow_count -= 1
        writer.write(head)
        await writer.drain()
        chunk = max(1, KNOBS.slow_chunk)
        for i in range(0, len(rbody), chunk):
            writer.write(rbody[i:i + chunk])
            await writer.drain()
            if i + chunk < len(rbody):
                await asyncio.sleep(KNOBS.slow_interval_ms / 1000.0)
                if writer.is_closing() or reader.at_eof():
                    raise ClientGone()
        return True
    writer.write(head + rbody)
    await writer.drain()
    return True


async def serve_client(reader, writer):
    try:
        while True:
            try:
                raw = await reader.readuntil(b"\r\n\r\n")
            except (asyncio.IncompleteReadError, ConnectionError):
                return
            first, headers = parse_head(raw[:-4])
            parts = first.split(" ")
            if len(parts) < 3:
                return
            method, target = parts[0], parts[1]
            length = int(header(headers, "content-length") or 0)
            body = await reader.readexactly(length) if length else b""
            STATS.requests += 1
            entry = {"method": method, "target": target,
                     "range": header(headers, "range") or "",
                     "if_match": header(headers, "if-match") is not None,
                     "if_match_value": header(headers, "if-match") or "",
                     "if_none_match": header(headers, "if-none-match") or "",
                     "copy_source": header(headers, "x-amz-copy-source") or "",
                     "copy_source_range": header(headers, "x-amz-copy-source-range") or "",
                     "copy_source_if_match": header(headers, "x-amz-copy-source-if-match") or "",
                     "headers": [k.lower() for k, _ in headers],
                     "signed_headers": signed_headers(header(headers, "authorization")),
                     "status": 0}
            keys = delete_keys(target, body)
            if keys is not None:
                entry["keys"] = keys
            LOG.append(entry)
            STATS.in_flight += 1
            STATS.peak = max(STATS.peak, STATS.in_flight)
            completed = False
            try:
                keep = await handle_one(reader, writer, method, target, headers, body, entry)
                completed = keep
            except (ClientGone, ConnectionError, asyncio.IncompleteReadError):
                STATS.aborted += 1
                return
            finally:
                STATS.in_flight -= 1
            if not completed:
                return
    except Exception as e:  # keep serving other connections
        print(f"fault_proxy: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
    finally:
        if not writer.is_closing():
            writer.close()


def apply_knobs(cfg):
    k = KNOBS
    if "fail" in cfg:
        k.fail_count = int(cfg["fail"]["count"])
        k.fail_status = int(cfg["fail"].get("status", 503))
    if "stall" in cfg:
        k.stall_count = int(cfg["stall"]["count"])
        k.stall_seconds = float(cfg["stall"].get("seconds", 30))
    if "reset" in cfg:
        k.reset_count = int(cfg["reset"]["count"])
    if "slow_body" in cfg:
        k.slow_count = int(cfg["slow_body"]["count"])
        k.slow_chunk = int(cfg["slow_body"].get("chunk", 1))
        k.slow_interval_ms = int(cfg["slow_body"].get("interval_ms", 100))
    if "truncate" in cfg:
        k.truncate_count = int(cfg["truncate"]["count"])
        k.truncate_bytes = int(cfg["truncate"].get("bytes", 0))
    if "delay_ms" in cfg:
        k.delay_ms = int(cfg["delay_ms"])
    if "delay_method" in cfg:
        k.delay_method[cfg["delay_method"]["method"]] = int(cfg["delay_method"]["ms"])
    if "strip_start_after" in cfg:
        k.strip_start_after = bool(cfg["strip_start_after"])
    if "serve_get" in cfg:
        sg = cfg["serve_get"]
        k.serve_get_delay_ms = None if sg is None else int(sg["delay_ms"])
        k.serve_get_size = 0 if sg is None else int(sg.get("size", 0))
    if "strip_head_etag" in cfg:
        k.strip_head_etag = bool(cfg["strip_head_etag"])
    if "head_etag" in cfg:
        k.head_etag = cfg["head_etag"] or None
    if "head_content_type" in cfg:
        k.head_content_type = cfg["head_content_type"]
    if "overwrite_get" in cfg:
        ow = cfg["overwrite_get"]
        k.overwrite_get = None if ow is None else dict(nth=int(ow["nth"]), size=int(ow["size"]))
        k.ranged_gets = 0
    if "inject" in cfg:
        item = dict(cfg["inject"])
        item.setdefault("count", 1)
        k.inject.append(item)
    if "hold" in cfg:
        k.hold_count = int(cfg["hold"]["count"])
        k.hold_method = cfg["hold"].get("method", "")
        k.hold_query = cfg["hold"].get("query", "")
    if "flood" in cfg:
        item = dict(cfg["flood"])
        item.setdefault("count", 1)
        k.flood.append(item)
    if "forward_then" in cfg:
        item = dict(cfg["forward_then"])
        item.setdefault("count", 1)
        k.forward_then.append(item)
    if "ignore_range" in cfg:
        k.ignore_range = bool(cfg["ignore_range"])
    if "content_range" in cfg:
        k.content_range = cfg["content_range"]
    if cfg.get("release"):
        k.hold_count = 0
        release_held()


async def serve_control(reader, writer):
    global KNOBS, STATS, LOG
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
        first, headers = parse_head(raw[:-4])
        method, path = first.split(" ")[0], first.split(" ")[1]
        length = int(header(headers, "content-length") or 0)
        body = await reader.readexactly(length) if length else b""
        status, out = 200, {"ok": True}
        if method == "POST" and path == "/set":
            apply_knobs(json.loads(body or b"{}"))
        elif method == "POST" and path == "/reset":
            KNOBS = Knobs()
            release_held()
            LOG = []
            in_flight = STATS.in_flight
            STATS = Stats()
            STATS.in_flight = in_flight
        elif method == "GET" and path == "/stats":
            out = STATS.as_dict()
        elif method == "GET" and path == "/log":
            out = LOG
        else:
            status, out = 404, {"ok": False}
        payload = json.dumps(out).encode()
        writer.write(f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
                     f"Content-Length: {len(payload)}\r\nConnection: close\r\n\r\n".encode() + payload)
        await writer.drain()
    except Exception as e:
        print(f"fault_proxy control: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
    finally:
        writer.close()


async def main():
    global UPSTREAM, RELEASE
    RELEASE = asyncio.Event()
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    args = ap.parse_args()
    host, _, port = args.upstream.rpartition(":")
    UPSTREAM = (host, int(port))
    data = await asyncio.start_server(serve_client, "127.0.0.1", 0, backlog=1024)
    control = await asyncio.start_server(serve_control, "127.0.0.1", 0)
    dport = data.sockets[0].getsockname()[1]
    cport = control.sockets[0].getsockname()[1]
    print(f"ports {dport} {cport}", flush=True)
    await asyncio.gather(data.serve_forever(), control.serve_forever())


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
