#!/usr/bin/env bash
# The size of the SQLite write-ahead log over a soak: an instance of about 300 MiB (300 accounts
# with a 1 MiB bundle each, 200 000 audit events), sync cycles of 1 MiB bundles from 4 clients
# for WAL_SOAK_SECONDS (default 600) with an admin backup every minute, then a clean shutdown.
#
#   bench/wal.sh [path/to/velnor-sync-server]
#
# Samples sync.sqlite-wal every 2 s. Prints its size once a minute, its peak, its size after the
# load (WAL_IDLE_SECONDS, default 10, after the last cycle and the last backup's end) and after
# a clean shutdown. Needs node,
# curl, python3 and sqlite3. Works in a temporary folder that it removes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
VELNOR_SERVER="${1:-$root/build/src/main/velnor-sync-server}"
export VELNOR_SERVER
soak=${WAL_SOAK_SECONDS:-600}
idle=${WAL_IDLE_SECONDS:-10}

# shellcheck source=lib/server.sh
. "$root/bench/lib/server.sh"
need node nodejs curl curl python3 python3 sqlite3 sqlite3

work=$(mktemp -d /tmp/velnor-bench-wal.XXXXXX)
sampler=""
backups=""
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  [ -n "$backups" ] && kill "$backups" 2>/dev/null || true
  velnor_stop
  rm -rf "$work"
}
trap cleanup EXIT
data="$work/velnor-data"
members='"backup_max_mb": 2048'

# The first start makes the database; it is filled while the server is stopped.
velnor_start "$work" 75 "$members"
token=$(curl -fsS -H 'content-type: application/json' "$velnor_base/api/v1/auth/register" \
  -d '{"name":"root","email":"","password":"password1","device_name":""}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["session_token"])')
velnor_stop
echo "filling the database ..."
python3 - "$data/sync.sqlite" <<'PY'
import base64, hashlib, os, sqlite3, sys
USERS, EVENTS = 300, 200000
phc = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$" + "A" * 43
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE vn_users SET role='admin' WHERE name_key='root'")
ids = ["%08x-0000-4000-8000-%012x" % (i, i) for i in range(USERS)]
db.executemany(
    "INSERT INTO vn_users VALUES(?,?,?,?,?,?,?,?,?,?,?)",
    [(ids[i], "fill%d" % i, "fill%d" % i, "", phc, "user", "active", 1700000000 + i, 1, 0, "")
     for i in range(USERS)])
for i in range(USERS):
    cipher = os.urandom(768 << 10)
    body = '{"ciphertext":"%s","format_version":1,"nonce":"%s","sha256":"%s"}' % (
        base64.b64encode(cipher).decode(), base64.b64encode(os.urandom(12)).decode(),
        hashlib.sha256(cipher).hexdigest())
    db.execute("INSERT INTO vn_bundles VALUES(?,?,?,?,?,?,?)",
               (ids[i], "lexicon", 1, body, len(cipher), "device", 1700000500))
db.executemany(
    "INSERT INTO vn_events VALUES(?,?,?,?,?,?,?,?,?,?,?)",
    [("%08x-1111-4000-8000-%012x" % (i, i), 1700000000 + i, ids[i % USERS], "device", "upload",
      "lexicon", 200, 1, 1000, "", "127.0.0.1") for i in range(EVENTS)])
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
PY
velnor_start "$work" 75 "$members"
echo "database: $(($(stat -c %s "$data/sync.sqlite") >> 20)) MiB"

wal="$data/sync.sqlite-wal"
started=$(date +%s)
(
  while :; do
    size=$(stat -c %s "$wal" 2>/dev/null || echo 0)
    echo "$(($(date +%s) - started)) $size"
    sleep 2
  done
) >"$work/samples" &
sampler=$!
(
  while :; do
    sleep 60
    curl -fs -o /dev/null -X POST -H "authorization: Bearer $token" \
      -H 'x-velnor-admin: 1' -H 'content-type: application/json' -d '{}' "$velnor_base/admin/api/backups" || true  # 409 while one runs
  done
) &
backups=$!

node "$root/bench/sync-load.mjs" --target velnor --base "$velnor_base" --concurrency 4 \
  --duration "$soak" --warmup 0 --payload-bytes 1048576 --max-cycles 10000000 | tail -n 1
kill "$backups"
backups=""
# The last backup ends first: a shutdown waits for it.
while curl -fsS -H "authorization: Bearer $token" "$velnor_base/admin/api/backups" |
  grep -q '"running":true'; do
  sleep 1
done
sleep "$idle"
after_load=$(stat -c %s "$wal" 2>/dev/null || echo 0)
kill "$sampler"
sampler=""
kill -INT "$velnor_pid"
wait "$velnor_pid" || echo "the server ended with status $?"
velnor_pid=""
after_stop=$(stat -c %s "$wal" 2>/dev/null || echo absent)
written=$(find "$data/backups" -name 'vnsync-*.jsonl.gz' | wc -l)

mib() { python3 -c 'import sys; print("%.1f MiB" % (int(sys.argv[1]) / 1048576))' "$1"; }
echo "WAL size over the soak (seconds, size):"
awk '$1 % 60 < 2 { printf "  %5d s  %8.1f MiB\n", $1, $2 / 1048576 }' "$work/samples"
echo "WAL peak               : $(mib "$(sort -k2 -n "$work/samples" | tail -n 1 | cut -d' ' -f2)")"
echo "WAL ${idle} s after the load: $(mib "$after_load")"
if [ "$after_stop" = absent ]; then
  echo "WAL after the shutdown : absent"
else
  echo "WAL after the shutdown : $(mib "$after_stop")"
fi
echo "database               : $(mib "$(stat -c %s "$data/sync.sqlite")")"
echo "backups kept           : $written"
