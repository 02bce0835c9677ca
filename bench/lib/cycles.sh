# Sourced by the bench scripts that measure PUT-with-If-Match + GET cycles (sync-load.mjs):
# the armadietto peer, the load runs, and the fields of their RESULT lines. Needs lib/server.sh.
#
#   armadietto_install                 armadietto@ARMADIETTO_VERSION into ARMADIETTO_PREFIX, once
#   armadietto_start WORK_DIR          sets armadietto_pid and armadietto_base: signup allowed,
#                                      its file store in WORK_DIR/storage; the command line
#                                      starts with the words of ARMADIETTO_WRAPPER if set
#   armadietto_stop                    ends the armadietto started by armadietto_start
#   cycles_load TARGET BASE CLIENTS [sync-load options]
#                                      sync-load's RESULT line without "RESULT " (empty when
#                                      the run failed); PAYLOAD_BYTES, DURATION, WARMUP, BODIES;
#                                      the command line starts with the words of LOAD_WRAPPER
#   field NAME RESULT                  one value of a RESULT line
#   ratio A B                          A / B to 3 places, or n/a

ARMADIETTO_VERSION=${ARMADIETTO_VERSION:-0.6.6}
armadietto_prefix=${ARMADIETTO_PREFIX:-/tmp/peer-armadietto}
armadietto_pid=""
armadietto_base=""

armadietto_install() {
  need node nodejs npm npm curl curl ss iproute2 timeout coreutils
  node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' ||
    { echo "armadietto $ARMADIETTO_VERSION needs Node.js >= 20, found $(node --version)" >&2; return 1; }
  local installed
  installed=$(node -p "require('$armadietto_prefix/node_modules/armadietto/package.json').version" 2>/dev/null || true)
  [ "$installed" = "$ARMADIETTO_VERSION" ] && return 0
  echo "installing armadietto@$ARMADIETTO_VERSION into $armadietto_prefix ..." >&2
  mkdir -p "$armadietto_prefix"
  [ -f "$armadietto_prefix/package.json" ] || echo '{ "private": true }' >"$armadietto_prefix/package.json"
  npm install --prefix "$armadietto_prefix" --no-audit --no-fund --save-exact "armadietto@$ARMADIETTO_VERSION" \
    >"$armadietto_prefix/install.log" 2>&1 || { tail -n 20 "$armadietto_prefix/install.log" >&2; return 1; }
}

armadietto_start() {
  local work=$1 port wrapper=()
  read -r -a wrapper <<<"${ARMADIETTO_WRAPPER:-}"
  port=$(free_port)
  mkdir -p "$work"
  cat >"$work/armadietto.json" <<CONF
{
  "allow_signup": true,
  "storage_path": "$work/storage",
  "cache_views": true,
  "http": { "host": "127.0.0.1", "port": $port },
  "https": { "enable": false, "force": false },
  "logging": { "log_dir": "$work/logs", "stdout": ["error"], "log_files": ["error"] },
  "basePath": ""
}
CONF
  "${wrapper[@]}" node "$armadietto_prefix/node_modules/armadietto/bin/armadietto.js" -c "$work/armadietto.json" \
    >"$work/armadietto.log" 2>&1 &
  armadietto_pid=$!
  armadietto_base=http://127.0.0.1:$port
  await_up "$armadietto_base/" "$armadietto_pid" "$work/armadietto.log" armadietto
}

armadietto_stop() {
  [ -n "$armadietto_pid" ] || return 0
  end_process "$armadietto_pid" TERM
  armadietto_pid=""
}

cycles_load() {
  local target=$1 base=$2 clients=$3 wrapper=()
  shift 3
  read -r -a wrapper <<<"${LOAD_WRAPPER:-}"
  timeout --foreground -k 5 $((WARMUP + DURATION + 240)) \
    "${wrapper[@]}" node "$bench_root/bench/sync-load.mjs" --target "$target" --base "$base" \
      --concurrency "$clients" --payload-bytes "$PAYLOAD_BYTES" --duration "$DURATION" \
      --warmup "$WARMUP" --user-prefix "p$$r$RANDOM" --bodies "${BODIES:-1}" "$@" |
    sed -n 's/^RESULT //p'
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.3f", a / b; else printf "n/a" }'; }
