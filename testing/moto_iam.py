#!/usr/bin/env python3
"""Turns a fresh moto_server into one that checks request signatures.

Usage: moto_iam.py ENDPOINT BUCKET
While moto still accepts anything, creates an IAM user with an access key and
an allow-all policy, and the bucket; then tells moto to authenticate every
later request (POST /moto-api/reset-auth with 0, which moto reads as
INITIAL_NO_AUTH_ACTION_COUNT). Prints "KEY_ID SECRET" on one line.
"""

import json
import sys
import urllib.request

import botocore.session


def main():
    endpoint, bucket = sys.argv[1], sys.argv[2]
    session = botocore.session.get_session()
    opts = dict(region_name="us-east-1", endpoint_url=endpoint,
                aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
    iam = session.create_client("iam", **opts)
    iam.create_user(UserName="wexa-test")
    iam.put_user_policy(UserName="wexa-test", PolicyName="all", PolicyDocument=json.dumps({
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    key = iam.create_access_key(UserName="wexa-test")["AccessKey"]
    session.create_client("s3", **opts).create_bucket(Bucket=bucket)
    req = urllib.request.Request(endpoint + "/moto-api/reset-auth", data=b"0", method="POST",
                                 headers={"Content-Type": "text/plain"})
    urllib.request.urlopen(req).read()
    print(key["AccessKeyId"], key["SecretAccessKey"], flush=True)


if __name__ == "__main__":
    main()
