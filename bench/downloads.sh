#!/usr/bin/env bash
# Memory of downloads that are never read, against a server of its own on SQLite.
#
#   bench/downloads.sh [path/to/velnor-sync-server]
#
# Stores one 50 MiB `lexicon` bundle, then opens eight connections that each ask for it and
# never read the answer, then runs one normal client (health check, account, a 1 MiB `config`
# upload of its own). Prints what the normal client got, and the server's peak resident memory
# (VmHWM, reset after the upload) against 4 x the stored body. Needs curl and python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
server="${1:-$root/build/src/main/velnor-sync-server}"
[ -x "$server" ] || { echo "server binary not found: $server" >&2; exit 1; }

work=$(mktemp -d /tmp/velnor-bench.XXXXXX)
pid=""
stuck=""
cleanup() {
  [ -n "$stuck" ] && kill "$stuck" 2>/dev/null || true
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"

make_bundle() {  # size, file
  python3 - "$1" "$2" <<'PY'
import base64, hashlib, json, os, sys
size, path = int(sys.argv[1]), sys.argv[2]
data = os.urandom(size)
body = {"ciphertext": base64.b64encode(data).decode(), "format_version": 1,
        "nonce": base64.b64encode(os.urandom(12)).decode(),
        "sha256": hashlib.sha256(data).hexdigest()}
with open(path, "w") as f:
    json.dump(body, f, separators=(",", ":"))
PY
}

mkdir -p "$work/data"
cat >"$work/data/config.json" <<JSON
{
  "listen": "127.0.0.1:$port",
  "public_url": "$base",
  "database": "sqlite",
  "database_url": "",
  "registration": true,
  "backup_enabled": false,
  "backup_hours": 12,
  "backup_days": 60,
  "backup_max_mb": 2048,
  "audit_days": 90,
  "quota_mb": 75,
  "tls_cert": "",
  "tls_key": ""
}
JSON
"$server" --data-dir "$work/data" run >"$work/server.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -fs "$base/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done

account() {  # name: registers, puts a key envelope, prints the session token
  local token
  token=$(curl -fs -X POST "$base/api/v1/auth/register" -H 'content-type: application/json' \
    -d "{\"name\":\"$1\",\"password\":\"bench password\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["session_token"])')
  curl -fs -o /dev/null -X PUT "$base/api/v1/sync/key-envelope" -H "authorization: Bearer $token" \
    -H 'if-match: 0' -H 'content-type: application/json' \
    -d '{"kdf":{"name":"argon2id"},"nonce":"AAAAAAAAAAAAAAAA","wrapped_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}'
  echo "$token"
}

make_bundle 52428800 "$work/lexicon.json"
make_bundle 1048576 "$work/config.json"
body_bytes=$(stat -c %s "$work/lexicon.json")
owner=$(account owner)
curl -fs -o /dev/null -X PUT "$base/api/v1/sync/bundles/lexicon" -H "authorization: Bearer $owner" \
  -H 'if-match: 0' -H 'content-type: application/json' --data-binary "@$work/lexicon.json"
normal=$(account normal)
idle=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
echo 5 >"/proc/$pid/clear_refs"  # the peak from here on, not the upload's

# Eight downloads whose answers are never read: small receive buffers, no reads, held open.
python3 - "$port" "$owner" <<'PY' &
import socket, sys, time
port, token = int(sys.argv[1]), sys.argv[2]
held = []
for _ in range(8):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /api/v1/sync/bundles/lexicon HTTP/1.1\r\nHost: b\r\n"
              f"Authorization: Bearer {token}\r\n\r\n".encode())
    held.append(s)
time.sleep(3600)
PY
stuck=$!
sleep 5

t0=$(date +%s.%N)
health=$(curl -s -o /dev/null -w '%{http_code}' "$base/healthz")
acct=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/v1/account" -H "authorization: Bearer $normal")
upload=$(curl -s -o /dev/null -w '%{http_code}' -X PUT "$base/api/v1/sync/bundles/config" \
  -H "authorization: Bearer $normal" -H 'if-match: 0' -H 'content-type: application/json' \
  --data-binary "@$work/config.json")
t1=$(date +%s.%N)
sleep 2
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
python3 -c "
peak, idle, body = $peak * 1024, $idle * 1024, $body_bytes
print(f'normal client: healthz $health, account $acct, 1 MiB upload $upload in {$t1 - $t0:.2f} s')
print(f'eight unread 50 MiB downloads: peak RSS {peak/1048576:.0f} MiB (before them {idle/1048576:.0f} MiB), '
      f'{peak/body:.2f} x one body of {body/1048576:.0f} MiB (limit 4)')"
