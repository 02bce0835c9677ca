#!/usr/bin/env bash
# peer-armadietto.sh [VELNOR_URL_BASE]
#
# Reference peer: armadietto (npm, a remoteStorage server; the "monolithic" one with its file
# store), installed into /tmp/peer-armadietto, started on 127.0.0.1 with signup allowed and a
# file store in a temp dir. sync-load.mjs (beside this script) then checks its conditional
# writes (create 201 + ETag, If-Match current 200, stale 412) and measures PUT-with-If-Match +
# GET cycles on a random payload:
#   seq  - one client, sequential cycles
#   conc - CONCURRENCY clients at once, each its own user and document
# Reported: cycles/s, p50/p99 of PUT and of GET. With VELNOR_URL_BASE (a running
# velnor-sync-server with registration on) the same runs go to it too, interleaved
# (armadietto, velnor, armadietto, velnor), with velnor/armadietto per round and last
# "peer ratio seq=X conc=Y" (sum of velnor cycles/s over the rounds / sum of armadietto's).
# Without VELNOR_URL_BASE it starts our server from the build tree (VELNOR_BUILD_DIR, default
# ./build) on a temporary data directory with registration on and a quota above the payload.
# Set PEER_ONLY=1 to measure armadietto alone.
#
# Environment (defaults): DURATION=20 (s measured per run)  WARMUP=2 (s)  CONCURRENCY=8
#   PAYLOAD_BYTES=1048576  ROUNDS=2  WORKERS=1 (client threads for conc)  ARMADIETTO_VERSION=0.6.6
# Exit status 1 if a check or any run failed (a failed run's ratio shows n/a).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/server.sh
. "$here/lib/server.sh"
# shellcheck source=lib/cycles.sh
. "$here/lib/cycles.sh"
velnor=${1:-}
DURATION=${DURATION:-20}
WARMUP=${WARMUP:-2}
CONCURRENCY=${CONCURRENCY:-8}
PAYLOAD_BYTES=${PAYLOAD_BYTES:-1048576}
ROUNDS=${ROUNDS:-2}
WORKERS=${WORKERS:-1}

need python3 python3
armadietto_install

work=$(mktemp -d "${PERF_TMP:-/tmp}/perf-armadietto.XXXXXX")
# shellcheck disable=SC2317  # (called by the trap)
cleanup() {
  velnor_stop
  armadietto_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "$velnor" ] && [ -z "${PEER_ONLY:-}" ]; then
  # Every client's document, and the next one while it is written, fit in the quota.
  velnor_start "$work" $((75 + 4 * PAYLOAD_BYTES / 1048576))
  velnor=$velnor_base
fi

armadietto_start "$work"
armadietto=$armadietto_base

show() { # show LABEL RESULT
  [ -n "$2" ] || { printf '%-28s FAILED (see the message above)\n' "$1"; return 0; }
  printf '%-28s cycles/s=%-8s put p50=%sms p99=%sms  get p50=%sms p99=%sms  errors=%s client_cpu=%s\n' "$1" \
    "$(field cycles_per_s "$2")" "$(field put_p50_ms "$2")" "$(field put_p99_ms "$2")" \
    "$(field get_p50_ms "$2")" "$(field get_p99_ms "$2")" "$(field errors "$2")" "$(field client_cpu "$2")"
}

echo "peer-armadietto.sh: armadietto $ARMADIETTO_VERSION on $armadietto${velnor:+; velnor $velnor}; payload $PAYLOAD_BYTES B," \
  "${WARMUP}s warm-up + ${DURATION}s per run, $ROUNDS rounds, $(nproc) cores, node $(node --version)"
node "$here/sync-load.mjs" --target armadietto --base "$armadietto" --payload-bytes "$PAYLOAD_BYTES" --check --user-prefix "p$$check"
[ -z "$velnor" ] || node "$here/sync-load.mjs" --target velnor --base "$velnor" --payload-bytes "$PAYLOAD_BYTES" --check --user-prefix "p$$check"

declare -A final
status=0
for scenario in seq conc; do
  if [ "$scenario" = seq ]; then clients=1; extra=(); else clients=$CONCURRENCY; extra=(--workers "$WORKERS"); fi
  asum=0; vsum=0; bad=0
  for round in $(seq "$ROUNDS"); do
    a=$(cycles_load armadietto "$armadietto" "$clients" "${extra[@]}" || true)
    show "[$scenario x$clients round $round] armadietto" "$a"
    ac=$(field cycles_per_s "$a"); [ -n "$ac" ] && [ "$(field errors "$a")" = 0 ] || bad=1
    asum=$(awk -v s="$asum" -v x="${ac:-0}" 'BEGIN { print s + x }')
    [ -n "$velnor" ] || continue
    v=$(cycles_load velnor "$velnor" "$clients" "${extra[@]}" || true)
    show "[$scenario x$clients round $round] velnor" "$v"
    vc=$(field cycles_per_s "$v"); [ -n "$vc" ] && [ "$(field errors "$v")" = 0 ] || bad=1
    vsum=$(awk -v s="$vsum" -v x="${vc:-0}" 'BEGIN { print s + x }')
    echo "[$scenario x$clients round $round] velnor/armadietto cycles/s = $(ratio "$vc" "$ac")"
  done
  [ "$bad" = 0 ] || status=1
  if [ "$bad" = 1 ]; then final[$scenario]=n/a
  elif [ -n "$velnor" ]; then final[$scenario]=$(ratio "$vsum" "$asum")
  else final[$scenario]=$(awk -v s="$asum" -v r="$ROUNDS" 'BEGIN { printf "%.2f", s / r }'); fi
done

if [ -n "$velnor" ]; then
  echo "peer ratio seq=${final[seq]} conc=${final[conc]}"
else
  echo "armadietto alone (mean of $ROUNDS runs, cycles/s): seq=${final[seq]} conc(x$CONCURRENCY)=${final[conc]}   (no VELNOR_URL_BASE: no ratio)"
fi
exit "$status"
