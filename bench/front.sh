#!/usr/bin/env bash
# front.sh [SERVER_URL_BASE]
#
# Without SERVER_URL_BASE it starts our server from the build tree (VELNOR_BUILD_DIR, default
# ./build) on a temporary data directory with the default configuration and registration on,
# and also prints its resident memory when idle after start and at its peak.
#
# Bare HTTP front comparison: nginx answering `return 200 '{"ok":true}'` versus
# SERVER_URL_BASE/api/v1/server, over HTTP/1.1 (h2load --h1) and h2c (prior knowledge),
# with the same h2load settings, in the order nginx, server, nginx, server, ...
# Prints req/s per run, server/nginx per round, and last "front ratio h1=X h2c=Y"
# (X, Y = sum of server req/s / sum of nginx req/s over the rounds).
# Exit status 1 if any run failed (its figure shows FAIL and its ratio n/a).
# Pinned as `taskset -c 0-7 bench/front.sh`, the server, nginx and h2load share the same 8 CPUs.
#
# A change to the allocator, the runtime's threads or the HTTP path is measured here before it
# lands: its note reports the front ratios next to the figures of bench/cycles.sh and of
# bench/load-rss.sh (memory, and the login path alone).
#
# Environment (defaults): DURATION=10 (s measured per run)  WARMUP=2 (s, h2load --warm-up-time)
#   CONNS=64  STREAMS=10 (h2load -m: h2 streams / h1 pipelined requests)  THREADS=$(nproc)
#   ROUNDS=2  SERVER_H2C_URL_BASE=$SERVER_URL_BASE (if the server takes h2c on another port)
# Every h2load run is bounded by -D and, as a hard stop, by `timeout`.
set -euo pipefail
# shellcheck source=lib/server.sh
. "$(cd "$(dirname "$0")" && pwd)/lib/server.sh"

server=${1:-}
server_h2c=${SERVER_H2C_URL_BASE:-$server}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
THREADS=${THREADS:-$(nproc)}
ROUNDS=${ROUNDS:-2}
[ "$THREADS" -le "$CONNS" ] || THREADS=$CONNS

install_nginx
need h2load nghttp2-client curl curl ss iproute2 timeout coreutils python3 python3

work=$(mktemp -d "${PERF_TMP:-/tmp}/perf-front.XXXXXX")
nginx_pid=
# shellcheck disable=SC2317  # (called by the trap)
cleanup() {
  velnor_stop
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

idle_rss=""
if [ -z "$server" ]; then
  velnor_start "$work"
  server=$velnor_base
  server_h2c=${SERVER_H2C_URL_BASE:-$server}
  sleep 1
  idle_rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$velnor_pid/status")
fi

# --- nginx on loopback, own config -------------------------------------------------------
p1=$(free_port)
p2=$(free_port)
while [ "$p2" = "$p1" ]; do p2=$(free_port); done
h2_listen=""
if nginx -V 2>&1 | grep -q -- '--with-http_v2_module'; then
  # nginx 1.22 syntax; a plaintext `http2` listener speaks h2c with prior knowledge only.
  h2_listen="listen 127.0.0.1:$p2 http2;"
else
  echo "this nginx has no http_v2_module: h2c runs are skipped" >&2
fi
mkdir -p "$work/tmp"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  # nginx closes a connection after keepalive_requests (1.22 default: 1000); h2load does not
  # reconnect after an h2 GOAWAY in a timed run, so keep connections open for the whole run.
  keepalive_requests 100000000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$p1;
    $h2_listen
    default_type application/json;
    location / { return 200 '{"ok":true}'; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -fs -o /dev/null "http://127.0.0.1:$p1/" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/error.log" >&2; exit 1; }
  sleep 0.1
done
curl -fs -o /dev/null "http://127.0.0.1:$p1/" || { echo "nginx did not come up" >&2; cat "$work/error.log" >&2; exit 1; }
nginx_h1=http://127.0.0.1:$p1/api/v1/server
nginx_h2c=http://127.0.0.1:$p2/api/v1/server

# --- one h2load run ---------------------------------------------------------------------
# bench PROTO URL: prints req/s, or "FAIL" if h2load failed, got no 2xx, got any non-2xx,
# saw failed/errored requests, or negotiated another protocol (then a one-line reason on stderr).
bench() {
  local proto=$1 url=$2 out=$work/last.txt flags=() want=h2c
  [ "$proto" = h1 ] && { flags=(--h1); want=http/1.1; }
  timeout --foreground -k 5 $((WARMUP + DURATION + 30)) \
    h2load "${flags[@]}" -c "$CONNS" -m "$STREAMS" -t "$THREADS" \
      --warm-up-time="${WARMUP}s" -D "${DURATION}s" "$url" >"$out" 2>&1 || true
  # h2load's threads write their lines piece by piece, unsynchronised: a piece of another
  # thread's line can land in front of "Application protocol:", so that is looked for anywhere.
  awk -v want="$want" -v url="$url" '
    /^finished in/           { rps = $4; sub(",", "", rps) }
    /^requests:/             { failed = $10; errored = $12 }
    /^status codes:/         { ok = $3; notok = $5 + $7 + $9 }
    match($0, /Application protocol: [^ ]+/) { proto = substr($0, RSTART + 22, RLENGTH - 22) }
    END {
      if (rps != "" && ok + 0 > 0 && notok + failed + errored == 0 && proto == want) { printf "%.0f\n", rps; exit }
      printf "h2load %s %s: 2xx=%d non-2xx=%d failed=%d errored=%d protocol=%s%s\n", want, url, ok, notok,
        failed, errored, (proto == "" ? "-" : proto), (rps == "" ? " (no summary: h2load stopped or refused)" : "") > "/dev/stderr"
      print "FAIL"
    }' "$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.3f", a / b; else printf "n/a" }'; }

echo "front.sh: h2load -c $CONNS -m $STREAMS -t $THREADS --warm-up-time=${WARMUP}s -D ${DURATION}s, $ROUNDS rounds, $(nproc) cores"
echo "nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') on 127.0.0.1:$p1 (h1) and 127.0.0.1:$p2 (h2c)${server:+; server $server}"

declare -A final
status=0
for proto in h1 h2c; do
  if [ "$proto" = h2c ] && [ -z "$h2_listen" ]; then final[$proto]=n/a; continue; fi
  if [ "$proto" = h1 ]; then nurl=$nginx_h1; surl=${server:+$server/api/v1/server}
  else nurl=$nginx_h2c; surl=${server_h2c:+$server_h2c/api/v1/server}; fi
  nsum=0; ssum=0; bad=0
  for round in $(seq "$ROUNDS"); do
    n=$(bench "$proto" "$nurl")
    echo "[$proto round $round] nginx  $n req/s"
    [ "$n" = FAIL ] && bad=1
    [ "$n" = FAIL ] || nsum=$(awk -v a="$nsum" -v b="$n" 'BEGIN { print a + b }')
    [ -n "$surl" ] || continue
    s=$(bench "$proto" "$surl")
    [ "$s" = FAIL ] && bad=1
    [ "$s" = FAIL ] || ssum=$(awk -v a="$ssum" -v b="$s" 'BEGIN { print a + b }')
    echo "[$proto round $round] server $s req/s   server/nginx=$(ratio "$s" "$n")"
  done
  [ "$bad" = 0 ] || status=1
  if [ -n "$surl" ]; then
    if [ "$bad" = 0 ]; then final[$proto]=$(ratio "$ssum" "$nsum"); else final[$proto]=n/a; fi
  else
    final[$proto]=$(awk -v s="$nsum" -v r="$ROUNDS" -v bad="$bad" 'BEGIN { if (bad) print "n/a"; else printf "%.0f", s / r }')
  fi
done

if [ -n "$idle_rss" ]; then
  echo "server resident memory: idle $idle_rss KiB after start, peak $(awk '$1 == "VmHWM:" { print $2 }' "/proc/$velnor_pid/status") KiB"
fi
if [ -n "$server" ]; then
  echo "front ratio h1=${final[h1]} h2c=${final[h2c]}"
else
  echo "nginx alone (mean of $ROUNDS runs, req/s): h1=${final[h1]} h2c=${final[h2c]}   (no SERVER_URL_BASE: no ratio)"
fi
exit "$status"
