#!/usr/bin/env python3
"""A small, fast, in-memory S3 server for listings: ListObjectsV2 on one bucket.

moto lists about 1,700 keys a second, too slow to seed or page through the
100,000-key listings that benchmarks and bound tests need. This server holds
one bucket of keys in a sorted list and answers ListObjectsV2 pages the way
moto does (same XML shape, order, common-prefix paging and url encoding), so
a client that works against moto works here, only faster.

Keys come from files (--keys) and from generator specs (--gen), and PUT adds
more at run time. HEAD and GET of an object answer with its size and a body of
zero bytes of that length. No signature is checked.

Usage:
  list_server.py [--host 127.0.0.1] [--port 0] [--bucket NAME]
                 [--keys FILE]... [--gen SPEC]... [--object-size N]
                 [--latency-ms MS]

Key files: a JSON list (first non-blank character "[") whose items are a key,
[key, size] or {"key": ..., "size": ...}; otherwise one key per line.
Generator specs (an optional "@PREFIX" is put in front of every key):
  flat:N          N keys file-0..0 to file-N-1, zero-padded so that byte
                  order is numeric order
  tree:D,F,N      folders D levels deep, F sub-folders per folder
                  (dir-00/dir-01/...), N files (file-0..) in each leaf folder:
                  F**D * N keys
Keys without a size of their own get --object-size bytes (default 1).

Once listening, prints one line "port=<port> keys=<count> load_ms=<ms>" on
standard output. --latency-ms delays every answer; the delay is slept in the
handler thread, so concurrent requests overlap their delays.
"""

import argparse
import base64
import binascii
import bisect
import hashlib
import http.server
import json
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

XML_DECL = '<?xml version="1.0" encoding="utf-8"?>\n'
XMLNS = "http://s3.amazonaws.com/doc/2006-03-01/"
MAX_KEYS = 1000
MAX_CODE_POINT = 0x10FFFF


class RequestError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def prefix_successor(prefix):
    """The least string greater than every string that starts with `prefix`,
    or None when there is none."""
    while prefix:
        last = ord(prefix[-1])
        if last < MAX_CODE_POINT:
            return prefix[:-1] + chr(last + 1)
        prefix = prefix[:-1]
    return None


class Bucket:
    """The sorted keys of one bucket and their cached XML fragments.

    Python's string order is code point order, which is the byte order of the
    UTF-8 encodings, the order S3 lists in. The key lists are guarded by
    `lock`: page building holds it for about a millisecond, PUT for one
    insertion. The per-size caches are only ever added to, without the lock:
    two threads may both compute an entry, to the same value.
    """

    def __init__(self, name, objects, modified):
        self.name = name
        self.lock = threading.Lock()
        self.keys = sorted(objects)
        self.sizes = [objects[k] for k in self.keys]
        # <Contents> fragments, plain and url-encoded, built on first use.
        self.fragments = [None] * len(self.keys)
        self.url_fragments = [None] * len(self.keys)
        self.modified_iso = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(modified))
        self.modified_http = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(modified))
        # Per object size: the ETag, and the end of a <Contents> fragment.
        self._etags = {}
        self._tails = {}

    def etag(self, size):
        """The MD5 ETag of the object's body, `size` zero bytes."""
        tag = self._etags.get(size)
        if tag is None:
            md5 = hashlib.md5()
            chunk = bytes(min(size, 1 << 20))
            left = size
            while left > 0:
                md5.update(chunk[:left])
                left -= len(chunk)
            tag = self._etags[size] = '"' + md5.hexdigest() + '"'
        return tag

    def _fragment(self, i, url):
        cache = self.url_fragments if url else self.fragments
        fragment = cache[i]
        if fragment is None:
            size = self.sizes[i]
            tail = self._tails.get(size)
            if tail is None:
                tail = self._tails[size] = (
                    f"</Key><LastModified>{self.modified_iso}</LastModified><ETag>{self.etag(size)}"
                    f"</ETag><Size>{size}</Size><StorageClass>STANDARD</StorageClass></Contents>")
            key = self.keys[i]
            fragment = "<Contents><Key>" + (urllib.parse.quote(key) if url else escape(key)) + tail
            cache[i] = fragment
        return fragment

    def _end_of_prefix(self, prefix, lo, hi):
        """The first index in [lo, hi) whose key does not start with `prefix`."""
        successor = prefix_successor(prefix)
        if successor is None:
            return hi
        return bisect.bisect_left(self.keys, successor, lo, hi)

    def put(self, key, size):
        with self.lock:
            i = bisect.bisect_left(self.keys, key)
            if i < len(self.keys) and self.keys[i] == key:
                self.sizes[i] = size
                self.fragments[i] = None
                self.url_fragments[i] = None
            else:
                self.keys.insert(i, key)
                self.sizes.insert(i, size)
                self.fragments.insert(i, None)
                self.url_fragments.insert(i, None)

    def size_of(self, key):
        with self.lock:
            i = bisect.bisect_left(self.keys, key)
            if i < len(self.keys) and self.keys[i] == key:
                return self.sizes[i]
            return None

    def list_page(self, prefix, delimiter, after, max_keys, url):
        """One page as moto lists it: keys and common prefixes merged in key
        order; an item is listed only when its name is greater than `after`
        (the start-after key, or the last item of the previous page), so a
        common prefix that sorts at or below `after` is left out even when keys
        under it sort above. Returns (contents fragments, common prefixes,
        truncated, last item name)."""
        with self.lock:
            keys = self.keys
            lo, hi = 0, len(keys)
            if prefix:
                lo = bisect.bisect_left(keys, prefix)
                hi = self._end_of_prefix(prefix, lo, hi)
            i = lo
            if after:
                i = max(i, bisect.bisect_right(keys, after, lo, hi))
                if delimiter and after.startswith(prefix):
                    cut = after.find(delimiter, len(prefix))
                    if cut >= 0:
                        folder = after[: cut + len(delimiter)]
                        i = max(i, self._end_of_prefix(folder, i, hi))
            contents, folders = [], []
            count, last = 0, None
            plen = len(prefix)
            while i < hi and count < max_keys:
                key = keys[i]
                cut = key.find(delimiter, plen) if delimiter else -1
                if cut >= 0:
                    last = key[: cut + len(delimiter)]
                    folders.append(last)
                    i = self._end_of_prefix(last, i + 1, hi)
                else:
                    last = key
                    contents.append(self._fragment(i, url))
                    i += 1
                count += 1
            truncated = max_keys > 0 and i < hi
            return contents, folders, truncated, last


def encode_token(name):
    return base64.urlsafe_b64encode(name.encode("utf-8", "surrogatepass")).decode("ascii")


def decode_token(token):
    try:
        name = base64.urlsafe_b64decode(token.encode("ascii")).decode("utf-8", "surrogatepass")
    except (ValueError, UnicodeError, binascii.Error):
        name = ""
    if not name:
        raise RequestError(400, "InvalidArgument", "The continuation token provided is incorrect")
    return name


def render_listing(bucket, query):
    def arg(name):
        values = query.get(name)
        return values[0] if values else None

    prefix = arg("prefix") or ""
    delimiter = arg("delimiter") or ""
    start_after = arg("start-after") or ""
    token = arg("continuation-token")
    encoding = arg("encoding-type")
    if encoding is not None and encoding != "url":
        raise RequestError(400, "InvalidArgument", "Invalid Encoding Method specified in Request")
    url = encoding == "url"
    max_keys = MAX_KEYS
    if arg("max-keys") is not None:
        try:
            max_keys = int(arg("max-keys"))
        except ValueError:
            max_keys = -1
        if max_keys < 0:
            raise RequestError(400, "InvalidArgument",
                               "Provided max-keys not an integer or within integer range")
        max_keys = min(max_keys, MAX_KEYS)
    # A continuation token wins over start-after, which is then neither
    # applied nor echoed (as in moto).
    after = decode_token(token) if token is not None else start_after

    contents, folders, truncated, last = bucket.list_page(prefix, delimiter, after, max_keys, url)

    quote = urllib.parse.quote
    parts = [XML_DECL, f'<ListBucketResult xmlns="{XMLNS}">',
             f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
    parts.extend(contents)
    parts.append(f"<Name>{escape(bucket.name)}</Name>")
    shown_prefix = quote(prefix) if url else escape(prefix)
    parts.append(f"<Prefix>{shown_prefix}</Prefix>" if shown_prefix else "<Prefix/>")
    if delimiter:
        parts.append(f"<Delimiter>{escape(delimiter)}</Delimiter>")
    parts.append(f"<MaxKeys>{max_keys}</MaxKeys>")
    for folder in folders:
        shown = quote(folder) if url else escape(folder)
        parts.append(f"<CommonPrefixes><Prefix>{shown}</Prefix></CommonPrefixes>")
    if encoding is not None:
        parts.append(f"<EncodingType>{encoding}</EncodingType>")
    parts.append(f"<KeyCount>{len(contents) + len(folders)}</KeyCount>")
    if truncated:
        parts.append(f"<NextContinuationToken>{encode_token(last)}</NextContinuationToken>")
    if token is None and start_after:
        parts.append(f"<StartAfter>{escape(start_after)}</StartAfter>")
    parts.append("</ListBucketResult>")
    return "".join(parts).encode("utf-8")


def error_body(code, message):
    return (f"{XML_DECL}<Error><Code>{code}</Code><Message>{escape(message)}</Message>"
            f"</Error>").encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive
    # Headers and body go out in separate writes; without this, Nagle and
    # delayed ACKs add tens of milliseconds to every answer.
    disable_nagle_algorithm = True

    def version_string(self):
        return "list-server"

    def log_message(self, format, *args):  # noqa: A002 - quiet: one line per request is too slow
        pass

    def _send(self, status, body=b"", headers=(), head=False):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and not head:
            self.wfile.write(body)

    def _send_error(self, error, head=False):
        self._send(error.status, error_body(error.code, error.message),
                   [("Content-Type", "application/xml")], head=head)

    def _target(self):
        """(bucket, key or None, query) of the request; raises RequestError."""
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path.lstrip("/")
        bucket_name, slash, raw_key = path.partition("/")
        bucket = self.server.bucket
        if urllib.parse.unquote(bucket_name) != bucket.name:
            raise RequestError(404, "NoSuchBucket", "The specified bucket does not exist")
        try:
            key = urllib.parse.unquote(raw_key, errors="strict") if slash and raw_key else None
        except UnicodeDecodeError:
            raise RequestError(400, "InvalidURI", "Couldn't parse the specified URI.") from None
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        return bucket, key, query

    def _delay(self):
        if self.server.latency > 0:
            time.sleep(self.server.latency)

    def _object_headers(self, bucket, size):
        return [("Content-Type", "application/octet-stream"), ("ETag", bucket.etag(size)),
                ("Last-Modified", bucket.modified_http)]

    def do_GET(self):
        self._read_or_list(head=False)

    def do_HEAD(self):
        self._read_or_list(head=True)

    def _read_or_list(self, head):
        self._delay()
        try:
            bucket, key, query = self._target()
            if key is None:
                if head:
                    self._send(200)
                    return
                if query.get("list-type", [""])[0] != "2":
                    raise RequestError(501, "NotImplemented",
                                       "Only ListObjectsV2 (list-type=2) is served")
                self._send(200, render_listing(bucket, query), [("Content-Type", "application/xml")])
                return
            size = bucket.size_of(key)
            if size is None:
                raise RequestError(404, "NoSuchKey", "The specified key does not exist.")
            self._send(200, bytes(size), self._object_headers(bucket, size), head=head)
        except RequestError as e:
            self._send_error(e, head=head)

    def do_PUT(self):
        self._delay()
        try:
            length = self.headers.get("Content-Length")
            if length is None:
                self.close_connection = True
                raise RequestError(411, "MissingContentLength",
                                   "You must provide the Content-Length HTTP header.")
            body = self.rfile.read(int(length))
            bucket, key, _ = self._target()
            if key is None:
                self._send(200)  # creating the bucket: it is always there
                return
            decoded = self.headers.get("x-amz-decoded-content-length")
            size = int(decoded) if decoded is not None else len(body)
            bucket.put(key, size)
            self._send(200, headers=[("ETag", bucket.etag(size))])
        except RequestError as e:
            self._send_error(e)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # many clients connect at once


def generate(spec, default_size):
    kind, _, rest = spec.partition(":")
    args, _, prefix = rest.partition("@")
    try:
        numbers = [int(x) for x in args.split(",")]
    except ValueError:
        raise SystemExit(f"bad key spec {spec!r}: arguments must be integers") from None
    if kind == "flat" and len(numbers) == 1:
        (count,) = numbers
        width = len(str(max(count - 1, 0)))
        return {f"{prefix}file-{i:0{width}d}": default_size for i in range(count)}
    if kind == "tree" and len(numbers) == 3:
        depth, fanout, files = numbers
        dir_width = len(str(max(fanout - 1, 0)))
        file_width = len(str(max(files - 1, 0)))
        folders = [prefix]
        for _ in range(depth):
            folders = [f"{f}dir-{i:0{dir_width}d}/" for f in folders for i in range(fanout)]
        return {f"{f}file-{i:0{file_width}d}": default_size for f in folders for i in range(files)}
    raise SystemExit(f"bad key spec {spec!r}: expected flat:N or tree:DEPTH,FANOUT,FILES, "
                     "optionally followed by @PREFIX")


def load_file(path, default_size):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text.lstrip().startswith("["):
        objects = {}
        for item in json.loads(text):
            if isinstance(item, str):
                objects[item] = default_size
            elif isinstance(item, list):
                objects[item[0]] = int(item[1])
            else:
                objects[item["key"]] = int(item.get("size", default_size))
        return objects
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return {line: default_size for line in lines}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bucket", default="list-bucket")
    parser.add_argument("--keys", action="append", default=[], metavar="FILE")
    parser.add_argument("--gen", action="append", default=[], metavar="SPEC")
    parser.add_argument("--object-size", type=int, default=1)
    parser.add_argument("--latency-ms", type=float, default=0.0)
    opts = parser.parse_args()

    started = time.perf_counter()
    objects = {}
    for spec in opts.gen:
        objects.update(generate(spec, opts.object_size))
    for path in opts.keys:
        objects.update(load_file(path, opts.object_size))
    bucket = Bucket(opts.bucket, objects, time.time())
    load_ms = (time.perf_counter() - started) * 1000

    server = Server((opts.host, opts.port), Handler)
    server.bucket = bucket
    server.latency = opts.latency_ms / 1000.0
    port = server.server_address[1]
    print(f"port={port} keys={len(bucket.keys)} load_ms={load_ms:.1f}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
