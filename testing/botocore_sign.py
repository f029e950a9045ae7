#!/usr/bin/env python3
"""botocore's SigV4 for S3 at a fixed clock: the oracle for our signer.

Reads one JSON object, or an array of them, on standard input and writes the
answer (or the array of answers) on standard output.

  {"mode": "sign", "time": "20260102T030405Z", "region", "access_key", "secret_key",
   "token" (optional), "method", "url", "headers": [[name, value], ...],
   "payload_hash"}
    -> {"canonical_request", "string_to_sign", "signature", "authorization"}
  {"mode": "presign", "time", "region", "access_key", "secret_key", "token",
   "endpoint", "bucket", "key", "addressing": "path" | "virtual", "expires"}
    -> {"url"}
"""

import datetime
import json
import sys
from unittest import mock

import botocore.auth
import botocore.session
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def fixed_clock(stamp):
    when = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")
    return mock.patch.object(botocore.auth, "get_current_datetime", lambda *a, **k: when)


def credentials(req):
    return Credentials(req["access_key"], req["secret_key"], req.get("token") or None)


class RecordingAuth(botocore.auth.S3SigV4Auth):
    """Keeps what add_auth computed along the way."""

    def __init__(self, *args, payload_hash, **kwargs):
        super().__init__(*args, **kwargs)
        self.payload_hash = payload_hash
        self.seen = {}

    def payload(self, request):
        # Ours hashes the body itself and hands the hash over.
        return self.payload_hash

    def canonical_request(self, request):
        self.seen["canonical_request"] = super().canonical_request(request)
        return self.seen["canonical_request"]

    def string_to_sign(self, request, canonical_request):
        self.seen["string_to_sign"] = super().string_to_sign(request, canonical_request)
        return self.seen["string_to_sign"]


def sign(req):
    request = AWSRequest(method=req["method"], url=req["url"], data=b"")
    for name, value in req["headers"]:
        request.headers[name] = value
    auth = RecordingAuth(credentials(req), "s3", req["region"], payload_hash=req["payload_hash"])
    with fixed_clock(req["time"]):
        auth.add_auth(request)
    authorization = request.headers["Authorization"]
    return {"canonical_request": auth.seen["canonical_request"],
            "string_to_sign": auth.seen["string_to_sign"],
            "signature": authorization.rsplit("Signature=", 1)[1],
            "authorization": authorization}


def presign(req):
    session = botocore.session.get_session()
    cfg = Config(signature_version="s3v4", s3={"addressing_style": req["addressing"]})
    creds = credentials(req)
    client = session.create_client("s3", region_name=req["region"], endpoint_url=req["endpoint"],
                                   aws_access_key_id=creds.access_key,
                                   aws_secret_access_key=creds.secret_key,
                                   aws_session_token=creds.token, config=cfg)
    with fixed_clock(req["time"]):
        url = client.generate_presigned_url("get_object",
                                            Params={"Bucket": req["bucket"], "Key": req["key"]},
                                            ExpiresIn=req["expires"])
    return {"url": url}


def main():
    req = json.load(sys.stdin)
    one = lambda r: sign(r) if r["mode"] == "sign" else presign(r)
    out = [one(r) for r in req] if isinstance(req, list) else one(req)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
