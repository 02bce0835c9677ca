#!/usr/bin/env bash
# Many small uploads at once on one HTTP/2 connection, from a real client: httpx over httpcore
# (Debian's python3-httpx and python3-h2, installed when missing), h2c with prior knowledge.
#
#   bench/h2-small-uploads.sh [UPLOADS]     (default 50)
#
# Registers an account, puts its key envelope, then sends UPLOADS PUTs of a `config` bundle of
# a few hundred bytes, all at once, on one connection (If-Match 0: one is stored, the others
# find the generation moved on). The bundle handler reads a body only once it holds one of the
# two bundle permits, so most streams wait with the body the server let them send before their
# handler reads. Prints the answers by status, the streams left unanswered, and the time; exits
# non-zero unless every upload is answered 200 or 409.
set -euo pipefail

source "$(dirname "$0")/lib/server.sh"
uploads=${1:-50}

# Debian's interpreter, whatever python3 is first on the PATH: the packages are its modules.
py=/usr/bin/python3
if ! "$py" -c 'import httpx, h2' 2>/dev/null; then
  echo "installing python3-httpx python3-h2 ..." >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    python3-httpx python3-h2 >/dev/null
fi

work=$(mktemp -d /tmp/velnor-bench.XXXXXX)
cleanup() {
  velnor_stop
  rm -rf "$work"
}
trap cleanup EXIT
velnor_start "$work"

token=$(curl -fs -X POST "$velnor_base/api/v1/auth/register" -H 'content-type: application/json' \
  -d '{"name":"uploader","password":"bench password"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["session_token"])')
curl -fs -o /dev/null -X PUT "$velnor_base/api/v1/sync/key-envelope" \
  -H "authorization: Bearer $token" -H 'if-match: 0' -H 'content-type: application/json' \
  -d '{"kdf":{"name":"argon2id"},"nonce":"AAAAAAAAAAAAAAAA","wrapped_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}'

"$py" - "$velnor_base" "$token" "$uploads" <<'PY'
import asyncio, base64, collections, hashlib, json, os, sys, time

import httpx

base, token, uploads = sys.argv[1], sys.argv[2], int(sys.argv[3])
plain = os.urandom(200)
body = json.dumps({"ciphertext": base64.b64encode(plain).decode(), "format_version": 1,
                   "nonce": base64.b64encode(os.urandom(12)).decode(),
                   "sha256": hashlib.sha256(plain).hexdigest()}).encode()
headers = {"authorization": f"Bearer {token}", "content-type": "application/json",
           "if-match": "0"}


async def main():
    # One connection, HTTP/2 only; a stalled stream shows as the server's 408 or a timeout.
    async with httpx.AsyncClient(http1=False, http2=True, timeout=90.0,
                                 limits=httpx.Limits(max_connections=1)) as client:
        async def put(i):
            try:
                r = await client.put(f"{base}/api/v1/sync/bundles/config", content=body,
                                     headers=headers)
                return str(r.status_code), r.http_version
            except Exception as e:  # a stall ends in a timeout or a reset
                return type(e).__name__, None

        start = time.monotonic()
        results = await asyncio.gather(*(put(i) for i in range(uploads)))
        return results, time.monotonic() - start


results, seconds = asyncio.run(main())
statuses = collections.Counter(status for status, _ in results)
versions = collections.Counter(version for _, version in results if version)
print(f"uploads {uploads} of {len(body)} bytes on one connection ({dict(versions)}): "
      f"{dict(sorted(statuses.items()))} in {seconds:.2f} s")
answered = statuses["200"] + statuses["409"]
print(f"unanswered {uploads - answered}")
sys.exit(0 if answered == uploads and statuses["200"] == 1 else 1)
PY
