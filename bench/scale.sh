#!/usr/bin/env bash
# A large instance as its operator meets it, for one or more server binaries side by side.
#
#   bench/scale.sh --before BIN_A [--after BIN_B] [--bin LABEL=BIN ...]
#                  [--sizes small,medium,large] [--engines sqlite,postgres]
#                  [--data DIR] [--restore-timeout S] [--cpus LIST]
#   bench/scale.sh --table [--data DIR] [--labels before,after]   (prints the stored results)
#
# Sizes: small = 100 accounts, 100k events, 218 MB of bundles; medium = 1,000 accounts, 1M
# events, 1.4 GB; large = 10,000 accounts, 3M events, 1.4 GB (events over 120 days, bundles
# from a few KB to 40 MB, each account within the 75 MiB quota). Each size and engine is
# generated once by bench/scale_gen.py into DIR/pristine (default DIR /work/scale-data, which
# must not be in a git tree), in a database that the first binary's `init` created; every run
# starts from a copy of it. PostgreSQL is a server of our own under DIR/pg (trust, loopback,
# fsync off, as scripts/lib/pg.sh), started and stopped here.
#
# Per binary, size and engine, while another account's client sends GET /api/v1/account and
# small PUTs back to back: GET /admin/api/status, /admin/api/events?user_id= (an account with
# 12 events) and /admin/api/events?offset=100000 (the first call after start and the median of
# 4 more), the client's worst latency and 5xx answers during each; an admin backup (POST
# /admin/api/backups until its status is no longer running); the retention pass after
# audit_days 400 -> 90 (30 of the 120 days); then the `backup` command and `restore` of the
# admin backup into a new data directory (wall time, peak RSS), against the restore floor: the
# same rows inserted directly in one transaction. Results go to DIR/results/LABEL-ENGINE-SIZE.json
# (a later run of the same label replaces its file) and the side-by-side table is printed at
# the end. Everything runs pinned to --cpus (default 2-7).
# Needs python3, sqlite3, psql and the PostgreSQL server package (for postgres), GNU time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
args=()
cpus=2-7
labels=""
table=""
while [ $# -gt 0 ]; do
  case $1 in
    --before) args+=(--bin "before=$2"); labels+="before,"; shift 2 ;;
    --after) args+=(--bin "after=$2"); labels+="after,"; shift 2 ;;
    --bin) args+=(--bin "$2"); labels+="${2%%=*},"; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --table) table=1; shift ;;
    --labels) labels="$2,"; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ -x /usr/bin/time ] || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null; }
if [ -n "$table" ]; then
  lab=()
  IFS=, read -r -a names <<<"${labels%,}"
  for n in "${names[@]}"; do [ -n "$n" ] && lab+=(--bin "$n=/bin/true"); done
  exec python3 "$here/scale.py" --table-only "${lab[@]}" "${args[@]}"
fi
exec taskset -c "$cpus" python3 "$here/scale.py" "${args[@]}"
