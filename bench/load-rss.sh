#!/usr/bin/env bash
# Resident memory of the server under a load of logins and bundles, and what it keeps after.
#
#   bench/load-rss.sh [path/to/velnor-sync-server]
#
# Starts the server (the build tree's, or the one named) pinned with taskset to CPUS (default
# 0-3) on a fresh data directory; times the login path alone for LOGIN_SECONDS (default 20: one
# device's logins one after another); runs bench/memory-load.mjs against it for DURATION
# seconds (default 180: CLIENTS devices, default 8, half on HTTP/1.1 and half on h2c, logging in
# and syncing a 2 KiB bundle and every sixth cycle a 20 MiB one); and samples the server's VmRSS
# and RssAnon every second during the load and for AFTER seconds after it (default 60). Prints
# the latencies, the peaks and the figures AFTER seconds after the load (MiB), the server's
# thread count, and the load average at the start and at the end.
# VELNOR_WRAPPER is put before taskset (e.g. "env MALLOC_ARENA_MAX=2"). Needs node and curl.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib/server.sh
. "$here/lib/server.sh"

[ $# -gt 0 ] && export VELNOR_SERVER=$1
CPUS=${CPUS:-0-3}
LOGIN_SECONDS=${LOGIN_SECONDS:-20}
DURATION=${DURATION:-180}
AFTER=${AFTER:-60}
CLIENTS=${CLIENTS:-8}

work=$(mktemp -d /tmp/velnor-bench.XXXXXX)
sampler=""
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  velnor_stop
  rm -rf "$work"
}
trap cleanup EXIT

VELNOR_WRAPPER="${VELNOR_WRAPPER:-} taskset -c $CPUS" velnor_start "$work" 1000

# "seconds VmRSS RssAnon" in KiB, one line a second, until killed.
sample() {
  local t=0
  while kill -0 "$velnor_pid" 2>/dev/null; do
    awk -v t="$t" '$1 == "VmRSS:" { r = $2 } $1 == "RssAnon:" { a = $2 }
                   END { print t, r, a }' "/proc/$velnor_pid/status"
    sleep 1
    t=$((t + 1))
  done
}
echo "login path alone, one device:"
node "$here/memory-load.mjs" --base "$velnor_base" --clients 1 --logins-only \
  --duration "$LOGIN_SECONDS" | grep ' login '

sample >"$work/samples" &
sampler=$!

load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)
node "$here/memory-load.mjs" --base "$velnor_base" --clients "$CLIENTS" --duration "$DURATION" ||
  echo "the load ended with status $?" >&2
load_end=$(cut -d ' ' -f 1-3 /proc/loadavg)
ended=$(wc -l <"$work/samples")
sleep "$AFTER"
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=""

threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$velnor_pid/status")
awk -v ended="$ended" -v threads="$threads" -v cpus="$CPUS" \
    -v start="$load_start" -v end="$load_end" '
  NR <= ended { if ($2 > r) r = $2; if ($3 > a) a = $3 }
  { lr = $2; la = $3 }
  END {
    printf "peak under load: VmRSS %.0f MiB, RssAnon %.0f MiB\n", r / 1024, a / 1024
    printf "after the load:  VmRSS %.0f MiB, RssAnon %.0f MiB\n", lr / 1024, la / 1024
    printf "server on CPUs %s, %d threads; load average %s at the start, %s at the end\n",
           cpus, threads, start, end
  }' "$work/samples"
