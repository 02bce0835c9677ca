#!/usr/bin/env bash
# Clients during a backup of a large SQLite instance, as an operator meets them: BSTALLS_DEVICES
# (default 6) devices upload 1 MiB bundles at BSTALLS_RATE a second each (default 6; 0: back
# to back) and a probe reads GET /api/v1/account every 50 ms, while a backup runs (BSTALLS_BACKUP:
# "admin", the console's POST /admin/api/backups, the default; or "command", the `backup`
# command beside the server) BSTALLS_WARMUP s (default 10) into the load, and for BSTALLS_AFTER
# s (default 30) after its end.
#
#   bench/backup-stalls.sh [path/to/velnor-sync-server]
#
# The instance: BSTALLS_ACCOUNTS (default 34) accounts with a skins, a lexicon and a config
# bundle of BSTALLS_MIB (default "20,24,4") MiB of ciphertext each, 2.36 GB of database by
# default, generated once into BSTALLS_CACHE (default /tmp/velnor-bench-backup-stalls) and
# copied for every run. The server runs on BSTALLS_SERVER_CPUS (default 8-11), the clients and
# the sampler on BSTALLS_CLIENT_CPUS (default 12-14).
#
# Prints, from the backup's start to BSTALLS_AFTER s after its end: the backup's duration, the
# probe's longest gap between two answers, the slowest answer of each route, the answers over
# 1 s, the log's (sync.sqlite-wal) peak size sampled every 20 ms and the page copy's peak
# size beside it, when the copy was written, the slowest answers and when they came, the
# commits that waited for the log's copy, the server's slow statements, and the load average.
# Needs node, curl and python3. Works in a temporary folder that it removes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
VELNOR_SERVER="${1:-$root/build/src/main/velnor-sync-server}"
export VELNOR_SERVER
accounts=${BSTALLS_ACCOUNTS:-34}
mib=${BSTALLS_MIB:-20,24,4}
cache=${BSTALLS_CACHE:-/tmp/velnor-bench-backup-stalls}
server_cpus=${BSTALLS_SERVER_CPUS:-8-11}
client_cpus=${BSTALLS_CLIENT_CPUS:-12-14}
export VELNOR_WRAPPER="taskset -c $server_cpus"
# The commits that wait for the log's copy are logged at debug level.
export VELNOR_LOG="info,velnor_sql::checkpoint=debug"

# shellcheck source=lib/server.sh
. "$root/bench/lib/server.sh"
need node nodejs curl curl python3 python3

pristine="$cache/pristine-$accounts-${mib//,/-}"
if [ ! -f "$pristine/done" ]; then
  echo "generating the instance into $pristine ..."
  rm -rf "$pristine"
  mkdir -p "$pristine"
  velnor_start "$pristine" 75
  velnor_stop
  python3 - "$pristine/velnor-data/sync.sqlite" "$accounts" "$mib" <<'PY'
import base64, hashlib, json, os, sqlite3, sys, time, uuid
path, accounts, sizes = sys.argv[1], int(sys.argv[2]), [int(s) for s in sys.argv[3].split(",")]
MIB = 1 << 20
now = int(time.time())
phc = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$" + "A" * 43
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("BEGIN")
envelope = json.dumps({"kdf": {}, "nonce": base64.b64encode(os.urandom(12)).decode(),
                       "wrapped_key": base64.b64encode(os.urandom(32)).decode()})
def account(name, role):
    uid = str(uuid.uuid4())
    db.execute("INSERT INTO vn_users VALUES(?,?,?,?,?,?,?,?,?,?,?)",
               (uid, name, name, "", phc, role, "active", now, 1, 1, envelope))
    return uid
def session(uid, token):
    db.execute("INSERT INTO vn_sessions VALUES(?,?,?,?,?,?,?,?,?)",
               (str(uuid.uuid4()), uid, str(uuid.uuid4()), "bench", "ime-desktop",
                hashlib.sha256(token.encode()).hexdigest(), now, now, now + 300 * 86400))
for i in range(accounts):
    uid = account("big%03d" % i, "user")
    for ns, size in zip(("skins", "lexicon", "config"), sizes):
        cipher = os.urandom(size * MIB)
        body = '{"ciphertext":"%s","format_version":1,"nonce":"%s","sha256":"%s"}' % (
            base64.b64encode(cipher).decode(), base64.b64encode(os.urandom(12)).decode(),
            hashlib.sha256(cipher).hexdigest())
        db.execute("INSERT INTO vn_bundles VALUES(?,?,?,?,?,?,?)",
                   (uid, ns, 1, body, len(cipher), "device", now))
# The admin, the devices and the probe, with known tokens.
session(account("boss", "admin"), "bstalls-token-admin-" + "t" * 24)
for d in range(64):
    session(account("device%02d" % d, "user"), "bstalls-token-device-%02d-" % d + "t" * 24)
session(account("probe", "user"), "bstalls-token-probe-" + "t" * 24)
db.execute("COMMIT")
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
PY
  touch "$pristine/done"
fi

work=$(mktemp -d /tmp/velnor-bench-backup-stalls-run.XXXXXX)
sampler=""
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  velnor_stop
  rm -rf "$work"
}
trap cleanup EXIT
cp -r "$pristine/velnor-data" "$work/velnor-data"
rm -f "$work/velnor-data/config.json"
# The copy's write-back would otherwise fall into the measurement.
sync "$work/velnor-data/sync.sqlite"
velnor_start "$work" 75
data="$work/velnor-data"
echo "database: $(($(stat -c %s "$data/sync.sqlite") >> 20)) MiB"

# The log and the page copies beside the backups, every 20 ms: "wall_ms log_bytes copy_bytes".
taskset -c "$client_cpus" python3 - "$data" "$work/samples" <<'PY' &
import glob, os, sys, time
data, out = sys.argv[1], sys.argv[2]
def size(p):
    try:
        return os.stat(p).st_size
    except FileNotFoundError:
        return 0
with open(out, "w", buffering=1 << 16) as f:
    while True:
        copy = sum(size(p) for p in glob.glob(os.path.join(data, "backups", "snapshot-*")))
        f.write("%.1f %d %d\n" % (time.time() * 1000, size(os.path.join(data, "sync.sqlite-wal")), copy))
        time.sleep(0.02)
PY
sampler=$!

taskset -c "$client_cpus" node "$root/bench/backup-stalls.mjs" --base "$velnor_base" \
  --samples "$work/samples" --server "$(velnor_server_binary)" --data-dir "$data" \
  --devices "${BSTALLS_DEVICES:-6}" --rate "${BSTALLS_RATE:-6}" --warmup "${BSTALLS_WARMUP:-10}" \
  --after "${BSTALLS_AFTER:-30}" --backup "${BSTALLS_BACKUP:-admin}" --logs "$data/logs"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
