#!/usr/bin/env bash
# Stalls of a SQLite instance under writes: STALLS_CLIENTS (default 8) clients, each its own
# account, PUT bundles of 2 KB to 5 MB and read the account view for STALLS_SECONDS (default
# 60) on a fresh instance; with STALLS_DISK=1 beside a disk writer (dd with direct writes and
# an fsync, 256 MiB at a time into a file in the same folder, for the length of the run, removed
# after).
#
#   bench/stalls.sh [path/to/velnor-sync-server]
#
# Prints p50, p99 and max by route, and how many answers completed while a checkpoint copied
# the log into the database file (its mtime moving, sampled every 2 ms) against outside, as
# rates. Pin it with taskset for comparisons. Needs node, curl and python3. Works in a temporary
# folder (STALLS_TMP, default /tmp) that it removes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
VELNOR_SERVER="${1:-$root/build/src/main/velnor-sync-server}"
export VELNOR_SERVER
seconds=${STALLS_SECONDS:-60}
clients=${STALLS_CLIENTS:-8}
disk=${STALLS_DISK:-0}

# shellcheck source=lib/server.sh
. "$root/bench/lib/server.sh"
need node nodejs curl curl python3 python3

work=$(mktemp -d "${STALLS_TMP:-/tmp}/velnor-bench-stalls.XXXXXX")
sampler=""
writer=""
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  # The writer ends after the dd under way (at most 256 MiB).
  touch "$work/stop"
  [ -n "$writer" ] && wait "$writer" 2>/dev/null || true
  velnor_stop
  rm -rf "$work"
}
trap cleanup EXIT

velnor_start "$work" 200
db="$work/velnor-data/sync.sqlite"
python3 - "$db" "$work/samples" <<'PY' &
import os, sys, time
db, out = sys.argv[1], sys.argv[2]
with open(out, "w", buffering=1 << 16) as f:
    while True:
        try:
            st = os.stat(db)
            f.write("%.3f %d %d\n" % (time.time() * 1000, st.st_mtime_ns, st.st_size))
        except FileNotFoundError:
            pass
        time.sleep(0.002)
PY
sampler=$!
if [ "$disk" = 1 ]; then
  (
    end=$(($(date +%s) + seconds + 30))
    while [ ! -e "$work/stop" ] && [ "$(date +%s)" -lt "$end" ]; do
      dd if=/dev/zero of="$work/disk-writer" bs=1M count=256 oflag=direct conv=fsync status=none
      rm -f "$work/disk-writer"
    done
  ) &
  writer=$!
fi
node "$root/bench/stalls.mjs" --base "$velnor_base" --samples "$work/samples" \
  --clients "$clients" --duration "$seconds"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
