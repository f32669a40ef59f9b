#!/usr/bin/env python3
"""Signs one recorded S3 request with botocore's S3SigV4Auth and prints the Authorization header.

Reads a JSON object on standard input:
  method, url (scheme, host[:port] and the path as sent, still percent-encoded), headers (name ->
  value; the signed ones as the request carried them, x-amz-date among them), access_key,
  secret_key, token (empty for none), region.
The signing instant is the request's own x-amz-date, pinned by patching
botocore.auth.get_current_datetime; payload signing is off in the client config, as in the client.
"""
import datetime
import json
import sys

import botocore.auth
import botocore.config
import botocore.awsrequest
import botocore.credentials


def main():
    recorded = json.load(sys.stdin)
    headers = dict(recorded["headers"])
    amz_date = headers.pop("x-amz-date")
    instant = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
    botocore.auth.get_current_datetime = lambda: instant

    # The token and the payload hash are set by the signer itself.
    headers.pop("x-amz-security-token", None)
    headers.pop("x-amz-content-sha256", None)
    headers.pop("authorization", None)
    credentials = botocore.credentials.Credentials(recorded["access_key"], recorded["secret_key"], recorded["token"] or None)
    request = botocore.awsrequest.AWSRequest(method=recorded["method"], url=recorded["url"], headers=headers)
    request.context["client_config"] = botocore.config.Config(s3={"payload_signing_enabled": False})
    botocore.auth.S3SigV4Auth(credentials, "s3", recorded["region"]).add_auth(request)
    print(request.headers["Authorization"])


if __name__ == "__main__":
    main()
