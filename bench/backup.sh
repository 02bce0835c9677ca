#!/usr/bin/env bash
# Backup and restore speed on an SQLite instance of 20 000 accounts, 60 000 audit events and
# bundles of 1 GiB in all: the time of `backup` against `sqlite3 .dump | gzip -1` of the same
# database, and the time of `restore` of the backup into a new data directory.
#
#   bench/backup.sh [build dir]     (default: build)
# Needs python3 and the sqlite3 program. Works in a temporary folder that it removes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
server="$build/src/main/velnor-sync-server"
[ -x "$server" ] || { echo "no server binary at $server" >&2; exit 1; }

work=$(mktemp -d /tmp/velnor-bench-backup.XXXXXX)
trap 'rm -rf "$work"' EXIT
data="$work/data"
mkdir -p "$data"
cat >"$data/config.json" <<'JSON'
{"listen":"127.0.0.1:8787","public_url":"http://127.0.0.1:8787","database":"sqlite","database_url":"","registration":false,"backup_enabled":false,"backup_hours":12,"backup_days":60,"backup_max_mb":1048576,"audit_days":90,"quota_mb":75,"tls_cert":"","tls_key":""}
JSON
"$server" --data-dir "$data" check >/dev/null

echo "filling the database ..."
python3 - "$data/sync.sqlite" <<'PY'
import base64, hashlib, os, sqlite3, sys
USERS, EVENTS, TOTAL = 20000, 60000, 1 << 30
phc = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$" + "A" * 43
db = sqlite3.connect(sys.argv[1])
db.execute("PRAGMA journal_mode=WAL")
ids = ["%08x-0000-4000-8000-%012x" % (i, i) for i in range(USERS)]
db.executemany(
    "INSERT INTO vn_users VALUES(?,?,?,?,?,?,?,?,?,?,?)",
    [(ids[i], "user%d" % i, "user%d" % i, "user%d@example.com" % i, phc,
      "admin" if i == 0 else "user", "active", 1700000000 + i, 1, 0, "") for i in range(USERS)])
per_bundle = TOTAL // USERS
cipher_size = (per_bundle - 150) * 3 // 4
rows = []
for i in range(USERS):
    cipher = os.urandom(cipher_size)
    body = '{"ciphertext":"%s","format_version":1,"nonce":"%s","sha256":"%s"}' % (
        base64.b64encode(cipher).decode(), base64.b64encode(os.urandom(12)).decode(),
        hashlib.sha256(cipher).hexdigest())
    rows.append((ids[i], "lexicon", 1, body, cipher_size, "device-%d" % i, 1700000500))
    if len(rows) == 1000:
        db.executemany("INSERT INTO vn_bundles VALUES(?,?,?,?,?,?,?)", rows)
        rows = []
db.executemany(
    "INSERT INTO vn_events VALUES(?,?,?,?,?,?,?,?,?,?,?)",
    [("%08x-1111-4000-8000-%012x" % (i, i), 1700000000 + i, ids[i % USERS], "device", "upload",
      "lexicon", 200, 1, cipher_size, "", "127.0.0.1") for i in range(EVENTS)])
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
PY
du -h "$data/sync.sqlite" | cut -f1 | sed 's/^/database size: /'

seconds() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$@"; }
now() { date +%s.%N; }

# Warm the page cache for both runs alike.
cat "$data/sync.sqlite" >/dev/null

t0=$(now)
sqlite3 "$data/sync.sqlite" .dump | gzip -1 >/dev/null
t1=$(now)
file=$("$server" --data-dir "$data" backup)
t2=$(now)
"$server" --data-dir "$work/restored" restore "$file" >/dev/null
t3=$(now)

dump=$(seconds "$t0" "$t1")
backup=$(seconds "$t1" "$t2")
restore=$(seconds "$t2" "$t3")
echo "sqlite3 .dump | gzip -1 : ${dump} s"
echo "backup                  : ${backup} s ($(python3 -c "print('%.2f' % ($backup / $dump))")x of the dump)"
echo "backup file size        : $(du -h "$file" | cut -f1)"
echo "restore                 : ${restore} s"
