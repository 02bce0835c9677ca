#!/usr/bin/env bash
# Resident memory of an idle server just after start.
#
#   bench/idle-rss.sh [TOP]
#
# Starts the server from the build tree (VELNOR_BUILD_DIR, default ./build) on a fresh data
# directory with the default configuration, waits for /healthz, lets it settle for SETTLE
# seconds (default 3), then prints VmRSS, RssAnon and RssFile in KiB, and the thread count.
# With TOP, also the TOP largest resident mappings, summed per file ("[anon]" for anonymous
# memory, heap and thread stacks; "[stack]" etc. as the kernel names them), with their
# private-dirty part. ROUNDS (default 1) repeats the start on a new data directory each time.
set -euo pipefail
# shellcheck source=lib/server.sh
. "$(cd "$(dirname "$0")" && pwd)/lib/server.sh"

top=${1:-0}
SETTLE=${SETTLE:-3}
ROUNDS=${ROUNDS:-1}

work=$(mktemp -d /tmp/velnor-bench.XXXXXX)
cleanup() {
  velnor_stop
  rm -rf "$work"
}
trap cleanup EXIT

status_kib() {  # field
  awk -v f="$1:" '$1 == f { print $2 }' "/proc/$velnor_pid/status"
}

# Rss and Private_Dirty per mapped file, largest first.
top_mappings() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]"; next }
    $1 == "Rss:" { rss[name] += $2 }
    $1 == "Private_Dirty:" { dirty[name] += $2 }
    END { for (n in rss) if (rss[n] > 0) printf "%8d %8d  %s\n", rss[n], dirty[n], n }
  ' "/proc/$velnor_pid/smaps" | sort -rn | head -n "$1"
}

for round in $(seq "$ROUNDS"); do
  rm -rf "$work/velnor-data"
  velnor_start "$work"
  sleep "$SETTLE"
  echo "idle rss: VmRSS=$(status_kib VmRSS) RssAnon=$(status_kib RssAnon)" \
    "RssFile=$(status_kib RssFile) KiB threads=$(status_kib Threads)"
  if [ "$top" -gt 0 ]; then
    echo "     rss    dirty  mapping (KiB)"
    top_mappings "$top"
  fi
  velnor_stop
done
