#!/usr/bin/env bash
# PUT-with-If-Match + GET cycles (sync-load.mjs) against our server on SQLite and on PostgreSQL,
# with armadietto beside it, in one sitting; optionally two server binaries side by side.
#
#   bench/cycles.sh                                   the build's own server (built when missing)
#   BASE_BIN=/path/to/old/velnor-sync-server bench/cycles.sh       old against the build's own
#   BASE_BIN=... NEW_BIN=... bench/cycles.sh                      any two binaries
#
# For each bundle size (SIZES, payload bytes) and client count (CLIENTS): ROUNDS rounds, each
#   armadietto, base/sqlite, new/sqlite, base/postgres, new/postgres
# (without BASE_BIN one binary, "velnor"), so the binaries alternate A B A B. Every run starts
# its server afresh on a fresh data directory (PostgreSQL: a fresh database); each client is its
# own account, cycling PUT with If-Match, then GET, of one `config` bundle (armadietto: one
# document per user, the same bytes per PUT). The server under test, armadietto and PostgreSQL
# run pinned to SERVER_CPUS (taskset), the clients to CLIENT_CPUS; with fewer than 8 cores
# nothing is pinned, and the header line says so.
#
# PostgreSQL: a throwaway cluster as scripts/lib/pg.sh starts it (loopback, trust, a free port),
# but durable: fsync=on, synchronous_commit=on, full_page_writes=on, so that its commits wait
# for their log sync as SQLite's do; the server's `database_url` points at it.
#
# Mean commits per log sync, per run of our server:
#   commits = the requests that commit a transaction: each client's setup (3: registration
#             writes the user, then its session; the key envelope), then per cycle 2 (the PUT's
#             upload, the GET's "download" audit row), warm-up included; n/a if a run had errors
#   syncs   = SQLite: every fdatasync and fsync of the server process, all its threads (the
#             serving connection's commits and the checkpointer's syncs), from just before the
#             client starts until it ends, counted with perf's syscall tracepoints (with strace
#             -c where perf has none, which slows the server: the header line then says so);
#             PostgreSQL: the cluster's log syncs, pg_stat_wal.wal_sync, read before the client
#             starts and after the server has stopped and its backends are gone (a backend
#             hands in its counts when it ends)
# armadietto's own fdatasync and fsync calls are counted the same way, for reference.
#
# Prints one line per run, with the load average (1, 5, 15 min) at its start: the machine is
# shared and our own runs add to it. Then a Markdown table of the means per configuration, and
# the ratios: 8 clients over 1, against armadietto, and new over base.
#
# Environment (defaults): DURATION=10 (s measured per run)  WARMUP=2 (s)  ROUNDS=2
#   SIZES="2048 1048576"  CLIENTS="1 8"  BACKENDS="sqlite postgres"  PEER=1 (0: no armadietto)
#   WORKERS=4 (client threads when more than one client)  BODIES=1 (distinct bodies per client)
#   SERVER_CPUS=0-3  CLIENT_CPUS=4-7  PG_CPUS=$SERVER_CPUS  PERF_TMP=/tmp (data directories:
#   a real disk, not tmpfs)  BASE_BIN, NEW_BIN (server binaries; NEW_BIN defaults to the build's)
# Exit status 1 if any run failed or had errors.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/server.sh
. "$here/lib/server.sh"
# shellcheck source=lib/cycles.sh
. "$here/lib/cycles.sh"
# shellcheck source=../scripts/lib/pg.sh
. "$bench_root/scripts/lib/pg.sh"

DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
ROUNDS=${ROUNDS:-2}
SIZES=${SIZES:-2048 1048576}
CLIENTS=${CLIENTS:-1 8}
BACKENDS=${BACKENDS:-sqlite postgres}
PEER=${PEER:-1}
WORKERS=${WORKERS:-4}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
PG_CPUS=${PG_CPUS:-$SERVER_CPUS}

need python3 python3 taskset util-linux perf linux-perf
case " $BACKENDS " in *" postgres "*) need psql postgresql-client pg_ctlcluster postgresql ;; esac
[ "$PEER" = 0 ] || armadietto_install

names=()
bins=()
if [ -n "${BASE_BIN:-}" ]; then
  names=(base new)
  bins=("$BASE_BIN" "${NEW_BIN:-$(velnor_server_binary)}")
else
  names=(velnor)
  bins=("${NEW_BIN:-$(velnor_server_binary)}")
fi
for bin in "${bins[@]}"; do [ -x "$bin" ] || { echo "not an executable: $bin" >&2; exit 1; }; done

# Without tracepoints perf counts nothing: strace stops the server at each counted call instead.
sync_tool=perf
if ! perf stat -x, -e syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync -- true >/dev/null 2>&1; then
  need strace strace
  sync_tool=strace
fi

server_wrapper=""
client_wrapper=""
pinning="not pinned: fewer than 8 cores"
if [ "$(nproc)" -ge 8 ]; then
  server_wrapper="taskset -c $SERVER_CPUS"
  client_wrapper="taskset -c $CLIENT_CPUS"
  pinning="server on cores $SERVER_CPUS, PostgreSQL on $PG_CPUS, clients on $CLIENT_CPUS"
fi

work=$(mktemp -d "${PERF_TMP:-/tmp}/velnor-cycles.XXXXXX")
[ "$(stat -f -c %T "$work")" != tmpfs ] ||
  echo "warning: $work is on tmpfs, where a sync costs nothing" >&2
sync_pid=""
# shellcheck disable=SC2317  # (called by the trap)
cleanup() {
  [ -z "$sync_pid" ] || { kill -INT "$sync_pid" 2>/dev/null; wait "$sync_pid" 2>/dev/null; } || true
  velnor_stop
  armadietto_stop
  pg_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

psql_pg() { psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -Atqc "$1"; }

if [[ " $BACKENDS " == *" postgres "* ]]; then
  PG_DURABILITY="-c fsync=on -c synchronous_commit=on -c full_page_writes=on" pg_start >/dev/null
  if [ -n "$server_wrapper" ]; then
    # Backends are forked by the postmaster and keep its cores.
    for pid in $(head -n 1 "$PG_DIR/data/postmaster.pid") $(pgrep -P "$(head -n 1 "$PG_DIR/data/postmaster.pid")"); do
      taskset -a -p -c "$PG_CPUS" "$pid" >/dev/null
    done
  fi
fi

# syncs_start PID: counts the process's fdatasync and fsync calls from now on.
syncs_start() {
  sync_out=$(mktemp "$work/syncs.XXXXXX")
  if [ "$sync_tool" = perf ]; then
    perf stat -x, -e syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync -p "$1" -o "$sync_out" 2>/dev/null &
  else
    strace -f -c -e trace=fdatasync,fsync -p "$1" -o "$sync_out" 2>/dev/null &
  fi
  sync_pid=$!
  sleep 0.5 # attached before the client's first request
}

# syncs_stop: sets syncs to the count since syncs_start (n/a if none could be read). Not in a
# subshell: the counter must be waited for, by its parent, before its file is read.
syncs_stop() {
  kill -INT "$sync_pid" 2>/dev/null || true
  wait "$sync_pid" 2>/dev/null || true
  sync_pid=""
  if [ "$sync_tool" = perf ]; then
    syncs=$(awk -F, '$3 ~ /^syscalls:sys_enter_f(data)?sync$/ { seen++; if ($1 !~ /^[0-9]+$/) bad = 1; n += $1 }
      END { if (bad || seen != 2) print "n/a"; else print n }' "$sync_out")
  else
    syncs=$(awk '$NF == "fdatasync" || $NF == "fsync" { n += $4 } END { print n + 0 }' "$sync_out")
  fi
}

pg_wal_syncs() { psql_pg 'SELECT wal_sync FROM pg_stat_wal'; }

# pg_wait_gone DB: until no backend serves DB (bounded).
pg_wait_gone() {
  for _ in $(seq 100); do
    [ "$(psql_pg "SELECT count(*) FROM pg_stat_activity WHERE datname = '$1'")" = 0 ] && return 0
    sleep 0.1
  done
  echo "backends of $1 still there" >&2
}

size_label() {
  awk -v b="$1" 'BEGIN { if (b % 1048576 == 0) printf "%d MiB", b / 1048576;
    else if (b % 1024 == 0) printf "%d KB", b / 1024; else printf "%d B", b }'
}

results="$work/results.tsv"
: >"$results"
status=0
run_no=0

# record SYSTEM BACKEND CLIENTS ROUND LOAD RESULT COMMITS SYNCS: one line out, one row in $results.
record() {
  local system=$1 backend=$2 clients=$3 round=$4 load=$5 r=$6 commits=$7 syncs=$8 label cps
  label="[$(size_label "$PAYLOAD_BYTES") x$clients r$round] $system/$backend"
  if [ -z "$r" ]; then
    printf '%-34s FAILED (see the message above)  load=%s\n' "$label" "$load"
    status=1
    return 0
  fi
  [ "$(field errors "$r")" = 0 ] || status=1
  cps=$(ratio "$commits" "$syncs")
  printf '%-34s cycles/s=%-8s put p50=%sms p99=%sms  get p50=%sms p99=%sms  errors=%s client_cpu=%s  commits=%s syncs=%s commits/sync=%s  load=%s\n' \
    "$label" "$(field cycles_per_s "$r")" "$(field put_p50_ms "$r")" "$(field put_p99_ms "$r")" \
    "$(field get_p50_ms "$r")" "$(field get_p99_ms "$r")" "$(field errors "$r")" "$(field client_cpu "$r")" \
    "$commits" "$syncs" "$cps" "$load"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$PAYLOAD_BYTES" "$clients" "$round" \
    "$system" "$backend" "$(field cycles_per_s "$r")" "$(field put_p50_ms "$r")" "$(field put_p99_ms "$r")" \
    "$(field get_p50_ms "$r")" "$(field get_p99_ms "$r")" "$(field errors "$r")" "$cps" "$syncs" "$load" \
    >>"$results"
}

# load_args CLIENTS: sync-load's options past the common ones.
load_args() { [ "$1" -le 1 ] || echo "--workers $((WORKERS < $1 ? WORKERS : $1))"; }
load_now() { awk '{ printf "%s/%s/%s", $1, $2, $3 }' /proc/loadavg; }

# run_peer CLIENTS ROUND
run_peer() {
  local clients=$1 round=$2 dir load r syncs
  run_no=$((run_no + 1))
  dir="$work/run$run_no"
  ARMADIETTO_WRAPPER=$server_wrapper armadietto_start "$dir" || { record armadietto files "$clients" "$round" - "" n/a n/a; return 0; }
  load=$(load_now)
  syncs_start "$armadietto_pid"
  # shellcheck disable=SC2046  # (options, split on purpose)
  r=$(LOAD_WRAPPER=$client_wrapper cycles_load armadietto "$armadietto_base" "$clients" $(load_args "$clients") || true)
  syncs_stop
  armadietto_stop
  rm -rf "$dir"
  record armadietto files "$clients" "$round" "$load" "$r" n/a "$syncs"
}

# run_velnor NAME BINARY BACKEND CLIENTS ROUND
run_velnor() {
  local name=$1 bin=$2 backend=$3 clients=$4 round=$5 dir db="" members="" load r syncs before commits
  run_no=$((run_no + 1))
  dir="$work/run$run_no"
  if [ "$backend" = postgres ]; then
    db="velnor_cycles$run_no"
    runuser -u postgres -- "$(pg_bin)/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres "$db"
    members="\"database\": \"postgres\", \"database_url\": \"postgres://postgres@127.0.0.1:$PG_PORT/$db\""
  fi
  # Every client's bundle, and the next one while it is written, fit in the quota.
  if ! VELNOR_SERVER=$bin VELNOR_WRAPPER=$server_wrapper \
    velnor_start "$dir" $((75 + 4 * PAYLOAD_BYTES / 1048576)) "$members"; then
    velnor_stop
    record "$name" "$backend" "$clients" "$round" - "" n/a n/a
    return 0
  fi
  load=$(load_now)
  if [ "$backend" = postgres ]; then before=$(pg_wal_syncs); else syncs_start "$velnor_pid"; fi
  # shellcheck disable=SC2046  # (options, split on purpose)
  r=$(LOAD_WRAPPER=$client_wrapper cycles_load velnor "$velnor_base" "$clients" $(load_args "$clients") || true)
  if [ "$backend" = postgres ]; then
    velnor_stop
    pg_wait_gone "$db"
    syncs=$(($(pg_wal_syncs) - before))
    runuser -u postgres -- "$(pg_bin)/dropdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres --force "$db"
  else
    syncs_stop
    velnor_stop
  fi
  rm -rf "$dir"
  commits=n/a
  if [ -n "$r" ] && [ "$(field errors "$r")" = 0 ]; then
    commits=$((3 * clients + 2 * ($(field cycles "$r") + $(field warmup_cycles "$r"))))
  fi
  record "$name" "$backend" "$clients" "$round" "$load" "$r" "$commits" "$syncs"
}

read -r -a sizes <<<"$SIZES"
read -r -a client_counts <<<"$CLIENTS"
read -r -a backends <<<"$BACKENDS"
per_round=$(( ${#backends[@]} * ${#bins[@]} + (PEER != 0) ))
runs=$(( ${#sizes[@]} * ${#client_counts[@]} * ROUNDS * per_round ))
echo "cycles.sh: $runs runs of ${WARMUP}s warm-up + ${DURATION}s (about $((runs * (WARMUP + DURATION + 8) / 60)) min);" \
  "$(nproc) cores, $pinning; syncs counted with $sync_tool; node $(node --version)"
for i in "${!names[@]}"; do
  echo "  ${names[$i]}: ${bins[$i]} ($("${bins[$i]}" --version 2>/dev/null | head -n 1), sha256 $(sha256sum "${bins[$i]}" | cut -c 1-12))"
done
[ "$sync_tool" = perf ] || echo "  note: strace stops the server at every counted call: its figures are lower than unobserved"

for PAYLOAD_BYTES in "${sizes[@]}"; do
  for clients in "${client_counts[@]}"; do
    for round in $(seq "$ROUNDS"); do
      [ "$PEER" = 0 ] || run_peer "$clients" "$round"
      for backend in "${backends[@]}"; do
        for i in "${!names[@]}"; do
          run_velnor "${names[$i]}" "${bins[$i]}" "$backend" "$clients" "$round"
        done
      done
    done
  done
done

python3 - "$results" <<'PY'
import statistics, sys
from collections import defaultdict

rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
runs = defaultdict(list)
for size, clients, _round, system, backend, cps, p50, p99, g50, g99, errors, per_sync, syncs, load in rows:
    runs[(int(size), int(clients), system, backend)].append(
        dict(cps=cps, p50=p50, p99=p99, g50=g50, g99=g99, per_sync=per_sync, load=load.split("/")[0]))

def num(x):
    try:
        return float(x)
    except ValueError:
        return None

def mean(key, rs):
    xs = [num(r[key]) for r in rs if num(r[key]) is not None]
    return statistics.mean(xs) if xs else None

def fmt(x, d=1):
    return "n/a" if x is None else f"{x:.{d}f}"

def label(b):
    return f"{b // 1048576} MiB" if b % 1048576 == 0 else f"{b // 1024} KB" if b % 1024 == 0 else f"{b} B"

systems = []
for key in runs:
    if (key[2], key[3]) not in systems:
        systems.append((key[2], key[3]))
sizes = sorted({k[0] for k in runs})
counts = sorted({k[1] for k in runs})

print("\n| bundle | clients | system | cycles/s mean (min-max) | PUT p50 / p99 ms | GET p50 / p99 ms | commits per log sync | load 1 min at start |")
print("|---|---|---|---|---|---|---|---|")
for s in sizes:
    for c in counts:
        for system, backend in systems:
            rs = runs.get((s, c, system, backend))
            if not rs:
                continue
            cps = [num(r["cps"]) for r in rs if num(r["cps"]) is not None]
            spread = f" ({min(cps):.0f}-{max(cps):.0f})" if len(cps) > 1 else ""
            loads = ", ".join(r["load"] for r in rs)
            print(f"| {label(s)} | {c} | {system}/{backend} | {fmt(mean('cps', rs))}{spread} | "
                  f"{fmt(mean('p50', rs), 2)} / {fmt(mean('p99', rs), 2)} | {fmt(mean('g50', rs), 2)} / {fmt(mean('g99', rs), 2)} | "
                  f"{fmt(mean('per_sync', rs), 2) if backend != 'files' else '-'} | {loads} |")

def m(s, c, system, backend):
    rs = runs.get((s, c, system, backend))
    return mean("cps", rs) if rs else None

def ratio(a, b):
    return "n/a" if a is None or b is None or b == 0 else f"{a / b:.2f}"

print()
lo, hi = min(counts), max(counts)
for s in sizes:
    if lo != hi:
        print(f"{label(s)}, {hi} clients over {lo} (cycles/s): " + ", ".join(
            f"{sy}/{b} {ratio(m(s, hi, sy, b), m(s, lo, sy, b))}" for sy, b in systems))
    for c in counts:
        if ("armadietto", "files") in systems:
            print(f"{label(s)}, {c} clients, over armadietto: " + ", ".join(
                f"{sy}/{b} {ratio(m(s, c, sy, b), m(s, c, 'armadietto', 'files'))}"
                for sy, b in systems if sy != "armadietto"))
        for b in sorted({b for sy, b in systems if sy == "new"}):
            if ("base", b) in systems:
                print(f"{label(s)}, {c} clients, new over base on {b}: {ratio(m(s, c, 'new', b), m(s, c, 'base', b))}")
PY
exit "$status"
