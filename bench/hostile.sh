#!/usr/bin/env bash
# Availability under hostile clients, without a login: what a flood, a silent or a non-reading
# client costs the server in memory, CPU, descriptors and time; and (the download rows, with an
# account of their own) that the limits against them never cut a real client.
#
#   bench/hostile.sh [ROW ...]        (default: every row, in this order)
#
#   reset            HTTP/2 rapid reset: for each N in RESET_CONNS, N connections each send the
#                    preface, SETTINGS and RESET_STREAMS x (HEADERS GET /healthz + RST_STREAM
#                    CANCEL) as fast as they can, then stay open. Prints the storm's duration,
#                    the server's peak RSS, how long after the storm a GET /healthz on a fresh
#                    connection is answered (">LIMIT s" if not within LIMIT), the server's CPU
#                    seconds until it falls idle (or the bound) and how many got GOAWAY.
#   zero-window      ZW_CONNS connections, SETTINGS_INITIAL_WINDOW_SIZE 0, ZW_STREAMS streams
#                    GET /app.js each, never a WINDOW_UPDATE: RSS at 10 s and 90 s, open at both;
#                    RSS AFTER s after closing them.
#   idle-h2          IDLE_CONNS connections: preface + SETTINGS, then nothing; beside them
#                    IDLE_H1_PARTIAL HTTP/1.1 connections stopped inside the request head.
#                    Open at 35 s and 82 s; peak RSS, and RSS AFTER s after closing them.
#   idle-h2-tls      the same over TLS (ALPN h2, a self-signed certificate made by openssl).
#   partial-headers  PARTIAL_CONNS connections: HEADERS without END_HEADERS, then nothing.
#                    Open at 35 s and 75 s.
#   h1-nonreader     NR_CONNS HTTP/1.1 connections pipelining NR_REQUESTS x GET /app.js and never
#                    reading. Open at 65 s and 120 s.
#   h1-nofile        the server under `prlimit --nofile=NOFILE` and NOFILE_CONNS such
#                    connections: is a GET /healthz on a fresh connection answered within LIMIT?
#   shutdown         one such non-reader, then SIGINT: does the server exit, and when (bounded
#                    by LIMIT; killed after).
#   unread-bodies    for each N in UB_CONNS, N connections: SETTINGS_INITIAL_WINDOW_SIZE 0,
#                    UB_STREAMS GET UB_PATH streams without END_STREAM, then UB_MIB MiB of DATA on
#                    each, as far as the server's flow-control credit allows (a sender that gets no
#                    credit for 3 s stops). Prints what was sent and in what time, the server's RSS
#                    before, at its peak, with the connections open, 3 s and AFTER s after closing
#                    them ("killed at the RSS guard" past RSS_LIMIT_MB), the server's initial
#                    stream window and the WINDOW_UPDATE credit it returned per connection.
#   trickle          TRICKLE_CONNS such connections, then a 1-byte WINDOW_UPDATE per stream every
#                    TRICKLE_EVERY s: RSS and open at 70 s and 150 s, answer bytes received.
#   drain-trickle    one such trickling connection, then SIGINT: is the listener closed 1 s
#                    after, does the server exit, and when (bounded by LIMIT; killed after).
#   empty-data       one connection: a POST FLOOD_PATH stream without END_STREAM every 5 s and,
#                    between them, zero-length DATA on the newest one without pause, for
#                    FLOOD_SECONDS. Prints when the server sent GOAWAY (its code) or closed, its
#                    CPU seconds over the row, and the worst GET /healthz time on fresh
#                    connections every 0.2 s meanwhile.
#   flood-window-update  the same with connection WINDOW_UPDATE(+1) frames instead.
#   flood-priority   the same with PRIORITY frames of the newest stream instead.
#   refused-headers  one connection that never acknowledges the server's SETTINGS: REFUSED_STREAMS
#                    POST FLOOD_PATH streams without END_STREAM (their handlers wait for a body),
#                    then HEADERS GET /healthz on new streams, past the stream limit, without
#                    pause, for FLOOD_SECONDS: how many were refused, when the server sent GOAWAY
#                    (its code) or closed, its CPU seconds.
#   dribble          one connection, SETTINGS_INITIAL_WINDOW_SIZE 0, DRIBBLE_STREAMS x GET /app.js,
#                    a 1-byte WINDOW_UPDATE per stream, then one on the stream and one on the
#                    connection for every DATA frame as it arrives (the data dribble), for
#                    FLOOD_SECONDS: DATA frames received, when the server sent GOAWAY or closed,
#                    its CPU seconds.
#   download-4k, download-frame, download-h2load-w14, download-h2load-w16
#                    one account with a DOWNLOAD_MIB MiB `lexicon` bundle, downloaded again and
#                    again, one at a time, on one connection: the client gives credit back per
#                    4 KiB read, per DATA frame (both with the default 64 KiB windows), or is
#                    `h2load -w 14 -W 16` / `h2load -w 16 -W 16`; to DOWNLOAD_GB (4k: 15,
#                    frame: 16, h2load-w14: 18, h2load-w16: 37 GB) of answers. Prints the answers
#                    (complete ones, h2load's failed ones), GOAWAY, the time and the server's CPU.
#   reset-log        one connection sends RESET_LOG_STREAMS x (HEADERS GET /healthz + RST_STREAM
#                    CANCEL): how many INFO request log events ("http", in the data directory's
#                    logs/*.jsonl) it left, by status and path. nghttp2 itself ends a connection
#                    past 1000 resets in a burst (then 33/s): RESET_LOG_STREAMS=900 stays below.
#   held-healthz     bodies held while handlers wait: for each database in HELD_DBS and each N in
#                    HELD_CONNS, N connections keep 128 streams each open for HELD_SECONDS, a
#                    stream the server ends replaced at once, each stream sending up to 64 KiB of
#                    DATA as far as the server's credit allows and never END_STREAM; here GET
#                    /healthz with an open body. Prints the server's RSS before, at its peak, at
#                    the end and HELD_AFTER s after the connections closed, the streams opened
#                    and ended, the DATA sent, its CPU seconds, and the worst GET /healthz time
#                    of fresh connections every 0.2 s meanwhile.
#   held-bogus       the same with PUT bundle and a bearer token of 43 characters nobody has
#                    (looked up, then refused).
#   held-mix         the same, the streams alternating between the two.
#   held-auth        HELD_AUTH_CONNS connections of one registered account: PUT bundle with its
#                    token, which waits for the two bundle permits (held by two of them, which
#                    read bodies that never end).
#                    For "postgres" in HELD_DBS a throwaway PostgreSQL server is started
#                    (scripts/lib/pg.sh, as root) with a fresh database per row.
#   app-stream       h2load, STREAM_CONNS connections of STREAM_STREAMS streams each asking for
#                    GET /app.js without pause for STREAM_SECONDS s: the server's RSS before, at
#                    its peak, when h2load ends, and AFTER s later.
#
# "RSS AFTER s after" shows whether the server gave the memory of a finished load back to the
# system: its maintenance loop does that every 20 s, so after a minute nothing but fragments
# should be left (the aim: at most twice the idle RSS, bench/idle-rss.sh, plus 20 MB).
#
# Each row starts its own server (velnor_start: a fresh data directory on a free loopback port)
# and stops it afterwards; every wait is bounded, every row stops by itself. The server is the one
# of the build tree (VELNOR_BUILD_DIR, default ./build), or the binary VELNOR_SERVER names, e.g.
#   VELNOR_SERVER=/tmp/baseline/velnor-sync-server bench/hostile.sh reset zero-window
# One summary line per row on stdout (bench/hostile_client.py writes it); "open" counts the
# connections whose server side is not closed yet (ESTABLISHED or CLOSE_WAIT in /proc/net/tcp).
#
# Environment (defaults): RESET_CONNS="20 100 200"  RESET_STREAMS=2000  ZW_CONNS=1000
#   ZW_STREAMS=128  IDLE_CONNS=5000  IDLE_H1_PARTIAL=100  PARTIAL_CONNS=10  NR_CONNS=50
#   NR_REQUESTS=1000  NOFILE=1024  NOFILE_CONNS=1100  UB_CONNS="16 32 1000"  UB_MIB=16
#   TRICKLE_CONNS=4  TRICKLE_EVERY=20 (s)  FLOOD_PATH=/api/v1/auth/login  FLOOD_SECONDS=45
#   RESET_LOG_STREAMS=2000  HELD_CONNS="100 1000"  HELD_AUTH_CONNS=200  HELD_SECONDS=60
#   HELD_AFTER=60  HELD_DBS="sqlite postgres"  REFUSED_STREAMS=128  DRIBBLE_STREAMS=32
#   DOWNLOAD_MIB=40  DOWNLOAD_GB (per row, above)
#   UB_STREAMS=2  UB_PATH=/app.js  STREAM_CONNS=1000  STREAM_STREAMS=10  STREAM_SECONDS=60
#   AFTER=60 (s)  LIMIT=120 (s, bound of every wait; the downloads 3 x LIMIT)
#   RSS_LIMIT_MB=12000 (the server is killed past this resident size, to spare the machine)
# The client raises its own RLIMIT_NOFILE as needed (up to the hard limit).
set -euo pipefail
# shellcheck source=lib/server.sh
. "$(cd "$(dirname "$0")" && pwd)/lib/server.sh"

RESET_CONNS=${RESET_CONNS:-"20 100 200"}
RESET_STREAMS=${RESET_STREAMS:-2000}
ZW_CONNS=${ZW_CONNS:-1000}
ZW_STREAMS=${ZW_STREAMS:-128}
IDLE_CONNS=${IDLE_CONNS:-5000}
IDLE_H1_PARTIAL=${IDLE_H1_PARTIAL:-100}
PARTIAL_CONNS=${PARTIAL_CONNS:-10}
NR_CONNS=${NR_CONNS:-50}
NR_REQUESTS=${NR_REQUESTS:-1000}
NOFILE=${NOFILE:-1024}
NOFILE_CONNS=${NOFILE_CONNS:-1100}
UB_CONNS=${UB_CONNS:-"16 32 1000"}
UB_MIB=${UB_MIB:-16}
TRICKLE_CONNS=${TRICKLE_CONNS:-4}
TRICKLE_EVERY=${TRICKLE_EVERY:-20}
FLOOD_PATH=${FLOOD_PATH:-/api/v1/auth/login}
FLOOD_SECONDS=${FLOOD_SECONDS:-45}
RESET_LOG_STREAMS=${RESET_LOG_STREAMS:-2000}
HELD_CONNS=${HELD_CONNS:-"100 1000"}
HELD_AUTH_CONNS=${HELD_AUTH_CONNS:-200}
HELD_SECONDS=${HELD_SECONDS:-60}
HELD_AFTER=${HELD_AFTER:-60}
HELD_DBS=${HELD_DBS:-"sqlite postgres"}
REFUSED_STREAMS=${REFUSED_STREAMS:-128}
DRIBBLE_STREAMS=${DRIBBLE_STREAMS:-32}
DOWNLOAD_MIB=${DOWNLOAD_MIB:-40}
UB_STREAMS=${UB_STREAMS:-2}
UB_PATH=${UB_PATH:-/app.js}
STREAM_CONNS=${STREAM_CONNS:-1000}
STREAM_STREAMS=${STREAM_STREAMS:-10}
STREAM_SECONDS=${STREAM_SECONDS:-60}
AFTER=${AFTER:-60}
LIMIT=${LIMIT:-120}
RSS_LIMIT_MB=${RSS_LIMIT_MB:-12000}

all_rows=(reset zero-window idle-h2 idle-h2-tls partial-headers h1-nonreader h1-nofile shutdown
  unread-bodies trickle drain-trickle empty-data flood-window-update flood-priority reset-log
  held-healthz held-bogus held-mix held-auth
  refused-headers dribble download-4k download-frame download-h2load-w14 download-h2load-w16
  app-stream)
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=("${all_rows[@]}")
for row in "${rows[@]}"; do
  case " ${all_rows[*]} " in *" $row "*) ;; *) echo "unknown row $row (rows: ${all_rows[*]})" >&2; exit 2 ;; esac
done

need curl curl ss iproute2 python3 python3 openssl openssl prlimit util-linux h2load nghttp2-client

client="$(cd "$(dirname "$0")" && pwd)/hostile_client.py"
work=$(mktemp -d /tmp/velnor-hostile.XXXXXX)
# shellcheck disable=SC2317  # (called by the trap)
cleanup() {
  velnor_stop
  if [ -n "${PG_DIR:-}" ]; then pg_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

server_bin=${VELNOR_SERVER:-$velnor_build/src/main/velnor-sync-server}
echo "hostile.sh: server $server_bin, $(nproc) cores, LIMIT=${LIMIT}s"

# run_row ROW [CONFIG_MEMBERS] -- CLIENT_ARGS...: a fresh server, the client, the server stopped.
run_row() {
  local members=$1
  shift 2
  rm -rf "$work/velnor-data"
  velnor_start "$work" 75 "$members"
  local tls=()
  case $members in *'"tls_cert"'*) tls=(--tls) ;; esac
  # A hard stop beyond the client's own bounds.
  timeout -k 5 $((LIMIT * 3 + AFTER + 120)) python3 "$client" "$@" "${tls[@]}" --port "${velnor_base##*:}" \
    --pid "$velnor_pid" --limit "$LIMIT" --rss-limit-mb "$RSS_LIMIT_MB" --after "$AFTER" ||
    echo "$1: the client failed (status $?)"
  velnor_stop
}

tls_members() {
  if [ ! -f "$work/cert.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  fi
  echo "\"tls_cert\": \"$work/cert.pem\", \"tls_key\": \"$work/key.pem\""
}

# db_members DATABASE: the config members of a row's database ("" for SQLite); for PostgreSQL a
# fresh database on the throwaway server, started at the first call.
db_members() {
  [ "$1" = postgres ] || return 0
  if [ -z "${PG_DIR:-}" ]; then
    # shellcheck source=../scripts/lib/pg.sh
    . "$bench_root/scripts/lib/pg.sh"
    pg_start >&2
  fi
  pg_rows=$((${pg_rows:-0} + 1))
  runuser -u postgres -- "$(pg_bin)/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres "velnor_bench_$pg_rows"
  echo "\"database\": \"postgres\", \"database_url\": \"postgres://postgres@127.0.0.1:$PG_PORT/velnor_bench_$pg_rows\""
}

for row in "${rows[@]}"; do
  case $row in
    reset)
      for n in $RESET_CONNS; do
        run_row "" -- reset --conns "$n" --streams "$RESET_STREAMS"
      done ;;
    zero-window)
      run_row "" -- zero-window --conns "$ZW_CONNS" --streams "$ZW_STREAMS" --path /app.js --at 10,90 ;;
    idle-h2)
      run_row "" -- idle-h2 --conns "$IDLE_CONNS" --h1-partial "$IDLE_H1_PARTIAL" --at 35,82 ;;
    idle-h2-tls)
      run_row "$(tls_members)" -- idle-h2 --conns "$IDLE_CONNS" --h1-partial "$IDLE_H1_PARTIAL" --at 35,82 ;;
    partial-headers)
      run_row "" -- partial-headers --conns "$PARTIAL_CONNS" --at 35,75 ;;
    h1-nonreader)
      run_row "" -- h1-nonreader --conns "$NR_CONNS" --requests "$NR_REQUESTS" --path /app.js --at 65,120 ;;
    h1-nofile)
      VELNOR_WRAPPER="prlimit --nofile=$NOFILE --" \
        run_row "" -- h1-nofile --conns "$NOFILE_CONNS" --requests "$NR_REQUESTS" --path /app.js --settle 5 ;;
    shutdown)
      run_row "" -- shutdown --conns 1 --requests "$NR_REQUESTS" --path /app.js --settle 3 ;;
    unread-bodies)
      for n in $UB_CONNS; do
        run_row "" -- unread-bodies --conns "$n" --streams "$UB_STREAMS" --path "$UB_PATH" --body-mib "$UB_MIB"
      done ;;
    trickle)
      run_row "" -- trickle --conns "$TRICKLE_CONNS" --streams 2 --path /app.js --body-mib "$UB_MIB" \
        --trickle-every "$TRICKLE_EVERY" --at 70,150 ;;
    drain-trickle)
      run_row "" -- drain-trickle --streams 2 --path /app.js --body-mib "$UB_MIB" \
        --trickle-every "$TRICKLE_EVERY" --settle 3 ;;
    empty-data | flood-window-update | flood-priority)
      run_row "" -- flood --kind "${row#flood-}" --path "$FLOOD_PATH" --seconds "$FLOOD_SECONDS" \
        --stream-every 5 ;;
    reset-log)
      run_row "" -- reset-log --streams "$RESET_LOG_STREAMS" --log-dir "$work/velnor-data/logs" ;;
    held-*)
      for db in $HELD_DBS; do
        conns=$HELD_CONNS
        [ "$row" != held-auth ] || conns=$HELD_AUTH_CONNS
        for n in $conns; do
          echo "held ${row#held-} on $db:"
          run_row "$(db_members "$db")" -- held --kind "${row#held-}" --conns "$n" --streams 128 \
            --seconds "$HELD_SECONDS" --after "$HELD_AFTER"
        done
      done ;;
    refused-headers)
      run_row "" -- refused-headers --streams "$REFUSED_STREAMS" --path "$FLOOD_PATH" --seconds "$FLOOD_SECONDS" ;;
    dribble)
      run_row "" -- dribble --streams "$DRIBBLE_STREAMS" --path /app.js --seconds "$FLOOD_SECONDS" ;;
    download-4k)
      run_row "" -- download --step 4096 --bundle-mib "$DOWNLOAD_MIB" --gb "${DOWNLOAD_GB:-15}" ;;
    download-frame)
      run_row "" -- download --step 0 --bundle-mib "$DOWNLOAD_MIB" --gb "${DOWNLOAD_GB:-16}" ;;
    download-h2load-w14)
      run_row "" -- download --h2load 14,16 --bundle-mib "$DOWNLOAD_MIB" --gb "${DOWNLOAD_GB:-18}" ;;
    download-h2load-w16)
      run_row "" -- download --h2load 16,16 --bundle-mib "$DOWNLOAD_MIB" --gb "${DOWNLOAD_GB:-37}" ;;
    app-stream)
      run_row "" -- app-stream --conns "$STREAM_CONNS" --streams "$STREAM_STREAMS" --path /app.js \
        --seconds "$STREAM_SECONDS" ;;
  esac
done
