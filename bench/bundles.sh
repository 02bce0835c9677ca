#!/usr/bin/env bash
# Bundle store throughput and memory, against a server of its own on SQLite.
#
#   bench/bundles.sh [path/to/velnor-sync-server]
#
# Starts the server on a free loopback port with a temporary data directory, then measures
#   1. 64 sequential PUT + GET cycles of a 1 MiB `config` bundle (one client),
#   2. the same 64 cycles spread over 8 concurrent clients (8 accounts, 8 cycles each),
#   3. one 50 MiB `lexicon` PUT and one GET, then five more GETs interleaved with nginx serving
#      the same answer bytes from a file (median times, and ours/nginx as a speed ratio),
#   4. UPLOAD_ROUNDS (default 5) rounds of that 50 MiB PUT over h2c (prior knowledge), then over
#      HTTP/1.1, each replacing the last: the median times and h2c/h1,
#   5. the server's peak resident memory (VmHWM) over two concurrent 50 MiB `lexicon` uploads
#      of two accounts, on a freshly started server, against 3.5 x the two request bodies.
# Needs curl and python3 (and installs nginx when missing, as root). Prints one line per figure;
# the upload line ends with the load average at its start, as other work on the machine shows.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
server="${1:-$root/build/src/main/velnor-sync-server}"
[ -x "$server" ] || { echo "server binary not found: $server" >&2; exit 1; }

# shellcheck source=lib/server.sh
. "$root/bench/lib/server.sh"
install_nginx

work=$(mktemp -d /tmp/velnor-bench.XXXXXX)
pid=""
nginx_pid=""
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"

# A bundle body of `size` random bytes, written to `file`.
make_bundle() {
  python3 - "$1" "$2" <<'PY'
import base64, hashlib, json, os, sys
size, path = int(sys.argv[1]), sys.argv[2]
data = os.urandom(size)
body = {"ciphertext": base64.b64encode(data).decode(), "format_version": 1,
        "nonce": base64.b64encode(os.urandom(12)).decode(),
        "sha256": hashlib.sha256(data).hexdigest()}
with open(path, "w") as f:
    json.dump(body, f, separators=(",", ":"))
PY
}

start_server() {
  rm -rf "$work/data"
  mkdir -p "$work/data"
  # Only what differs from the defaults: the server's reader fills in every key left out.
  cat >"$work/data/config.json" <<JSON
{"listen": "127.0.0.1:$port", "public_url": "$base", "registration": true, "backup_enabled": false}
JSON
  "$server" --data-dir "$work/data" run >"$work/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    curl -fs "$base/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not start" >&2
  cat "$work/server.out" >&2
  exit 1
}

stop_server() {
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# Registers `name`, puts a key envelope, prints the session token.
account() {
  local token
  token=$(curl -fs -X POST "$base/api/v1/auth/register" -H 'content-type: application/json' \
    -d "{\"name\":\"$1\",\"password\":\"bench password\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["session_token"])')
  curl -fs -o /dev/null -X PUT "$base/api/v1/sync/key-envelope" -H "authorization: Bearer $token" \
    -H 'if-match: 0' -H 'content-type: application/json' \
    -d '{"kdf":{"name":"argon2id"},"nonce":"AAAAAAAAAAAAAAAA","wrapped_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}'
  echo "$token"
}

# `cycles` PUT + GET cycles of `file` on `ns` for `token`, generations from 0.
cycles() {
  local token=$1 ns=$2 file=$3 count=$4 g
  for g in $(seq 0 $((count - 1))); do
    curl -fs -o /dev/null -X PUT "$base/api/v1/sync/bundles/$ns" \
      -H "authorization: Bearer $token" -H "if-match: $g" \
      -H 'content-type: application/json' --data-binary "@$file"
    curl -fs -o /dev/null "$base/api/v1/sync/bundles/$ns" -H "authorization: Bearer $token"
  done
}

now() { date +%s.%N; }
report() {  # label, seconds, cycles, bytes per cycle (one way)
  python3 -c "
import sys
label, t, n, b = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f'{label}: {t:.2f} s, {n/t:.1f} cycles/s, {2*n*b/t/1048576:.1f} MiB/s (up + down)')
" "$@"
}

make_bundle 1048576 "$work/config.json"
make_bundle 52428800 "$work/lexicon.json"
config_bytes=$(stat -c %s "$work/config.json")
lexicon_bytes=$(stat -c %s "$work/lexicon.json")

start_server

token=$(account seq)
t0=$(now)
cycles "$token" config "$work/config.json" 64
report "1 MiB config, 64 sequential cycles" "$(python3 -c "print($(now)-$t0)")" 64 "$config_bytes"

tokens=()
for i in $(seq 1 8); do tokens+=("$(account "par$i")"); done
t0=$(now)
for t in "${tokens[@]}"; do cycles "$t" config "$work/config.json" 8 & done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
report "1 MiB config, 8 clients x 8 cycles" "$(python3 -c "print($(now)-$t0)")" 64 "$config_bytes"

token=$(account big)
t0=$(now)
curl -fs -o /dev/null -X PUT "$base/api/v1/sync/bundles/lexicon" -H "authorization: Bearer $token" \
  -H 'if-match: 0' -H 'content-type: application/json' --data-binary "@$work/lexicon.json"
t1=$(now)
curl -fs -o "$work/down.json" "$base/api/v1/sync/bundles/lexicon" -H "authorization: Bearer $token"
t2=$(now)
python3 -c "
up, down, b = $t1-$t0, $t2-$t1, $lexicon_bytes
print(f'50 MiB lexicon: PUT {up:.2f} s ({b/up/1048576:.1f} MiB/s), GET {down:.2f} s ({b/down/1048576:.1f} MiB/s)')"

# nginx serving the same bytes as a static file (sendfile), on its own loopback port.
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx-tmp"
mv "$work/down.json" "$work/www/lexicon.json"
# nginx's workers drop root: they must reach the file through the private temp directory.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/lexicon.json"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  server { listen 127.0.0.1:$nginx_port; root $work/www; default_type application/json; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/lexicon.json" && break
  sleep 0.1
done
ours=()
theirs=()
for _ in 1 2 3 4 5; do
  theirs+=("$(curl -fs -o /dev/null -w '%{time_total}' "http://127.0.0.1:$nginx_port/lexicon.json")")
  ours+=("$(curl -fs -o /dev/null -w '%{time_total}' "$base/api/v1/sync/bundles/lexicon" \
    -H "authorization: Bearer $token")")
done
python3 -c "
import statistics, sys
ours, theirs = (statistics.median(map(float, a.split())) for a in sys.argv[1:3])
print(f'50 MiB lexicon GET, median of 5: {ours:.3f} s, nginx (same bytes, a file) {theirs:.3f} s, '
      f'ours/nginx speed {theirs/ours:.2f}')" "${ours[*]}" "${theirs[*]}"
kill "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""

# The bundle stands at generation 1: each PUT names the one before it.
load=$(cut -d ' ' -f 1 /proc/loadavg)
generation=1
h2c=()
h1=()
for _ in $(seq "${UPLOAD_ROUNDS:-5}"); do
  for proto in --http2-prior-knowledge --http1.1; do
    read -r version took < <(curl -fs "$proto" -o /dev/null -w '%{http_version} %{time_total}\n' \
      -X PUT "$base/api/v1/sync/bundles/lexicon" -H "authorization: Bearer $token" \
      -H "if-match: $generation" -H 'content-type: application/json' --data-binary "@$work/lexicon.json")
    generation=$((generation + 1))
    case $proto:$version in
      --http2-prior-knowledge:2) h2c+=("$took") ;;
      --http1.1:1.1) h1+=("$took") ;;
      *) echo "curl $proto spoke HTTP/$version" >&2; exit 1 ;;
    esac
  done
done
python3 -c "
import statistics, sys
h2c, h1 = (statistics.median(map(float, a.split())) for a in sys.argv[1:3])
print(f'50 MiB lexicon PUT, median of {sys.argv[3]}: h2c {h2c:.3f} s, HTTP/1.1 {h1:.3f} s, '
      f'h2c/h1 time {h2c/h1:.2f}; load {sys.argv[4]} at the start')" "${h2c[*]}" "${h1[*]}" "${#h1[@]}" "$load"
stop_server

start_server
a=$(account mem1)
b=$(account mem2)
before=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
for t in "$a" "$b"; do
  curl -fs -o /dev/null -X PUT "$base/api/v1/sync/bundles/lexicon" -H "authorization: Bearer $t" \
    -H 'if-match: 0' -H 'content-type: application/json' --data-binary "@$work/lexicon.json" &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
python3 -c "
peak, before, body = $peak * 1024, $before * 1024, $lexicon_bytes
print(f'two concurrent 50 MiB lexicon uploads: peak RSS {peak/1048576:.0f} MiB '
      f'(idle {before/1048576:.0f} MiB), {peak/(2*body):.2f} x the two bodies (limit 3.5)')"
stop_server
