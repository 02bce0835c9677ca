#!/usr/bin/env bash
# Front-end throughput: h2load against GET /api/v1/server of the server over HTTP/1.1 and h2c,
# and with the same client settings against nginx answering `return 200` on other loopback
# ports. Prints the request rates, the server/nginx ratio and the server's idle and peak
# resident memory. Needs h2load (nghttp2-client, from scripts/bootstrap) and nginx, which it
# installs when missing (as root) without leaving nginx's system service enabled or running.
#
#   bench/front.sh                     # uses ./build, builds the server if needed
#   REQUESTS=400000 CONNECTIONS=64 STREAMS=10 bench/front.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELNOR_BUILD_DIR:-$root/build}"
requests="${REQUESTS:-200000}"
connections="${CONNECTIONS:-64}"
streams="${STREAMS:-10}"  # concurrent streams per h2c connection
threads="${THREADS:-4}"   # h2load client threads

if [ ! -x "$build/src/main/velnor-sync-server" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target velnor-sync-server
fi

# Debian starts and enables a service when its package is installed: policy-rc.d (exit 101)
# forbids the start during the installation, and the service is disabled afterwards.
install_nginx() {
  dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q 'install ok installed' && return 0
  local policy=/usr/sbin/policy-rc.d ours=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    ours=1
  fi
  local status=0
  DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx || status=$?
  [ -n "$ours" ] && rm -f "$policy"
  ((status == 0)) || return "$status"
  # systemctl disables the unit and its SysV links even where systemd is not running.
  systemctl disable nginx.service >/dev/null 2>&1 || update-rc.d nginx disable >/dev/null 2>&1 || true
  if [ -d /run/systemd/system ]; then systemctl stop nginx.service >/dev/null 2>&1 || true; fi
}
install_nginx

work=$(mktemp -d /tmp/velnor-bench.XXXXXX)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.02
  done
  echo "nothing listens on port $1" >&2
  return 1
}

rss_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# The server, on a fresh data directory with the default configuration.
server_port=$(free_port)
mkdir -p "$work/data"
# Only the address differs from the defaults: the server's reader fills in every key left out.
cat >"$work/data/config.json" <<JSON
{"listen": "127.0.0.1:$server_port", "public_url": "http://127.0.0.1:$server_port"}
JSON
"$build/src/main/velnor-sync-server" --data-dir "$work/data" run &
server_pid=$!
wait_port "$server_port"

# nginx: one port for HTTP/1.1, one for h2c (prior knowledge).
nginx_h1=$(free_port)
nginx_h2=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_h1;
    listen 127.0.0.1:$nginx_h2 http2;
    location / { return 200; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_port "$nginx_h1"
wait_port "$nginx_h2"

idle_rss=$(rss_kib "$server_pid" VmRSS)

# Requests per second of one h2load run: $1 port, then h2load options.
rate() {
  local port=$1
  shift
  local out
  out=$(h2load -n "$requests" -c "$connections" -t "$threads" "$@" "http://127.0.0.1:$port/api/v1/server")
  if ! grep -q " 0 failed, 0 errored, 0 timeout" <<<"$out"; then
    echo "$out" >&2
    echo "h2load reported failed requests" >&2
    return 1
  fi
  awk '/^finished in/ { gsub(",", "", $4); print $4 }' <<<"$out"
}

# Warm-up, then the measured runs.
h2load -n 2000 -c "$connections" --h1 "http://127.0.0.1:$server_port/api/v1/server" >/dev/null
server_h1=$(rate "$server_port" --h1)
nginx_h1_rate=$(rate "$nginx_h1" --h1)
server_h2=$(rate "$server_port" -m "$streams")
nginx_h2_rate=$(rate "$nginx_h2" -m "$streams")
peak_rss=$(rss_kib "$server_pid" VmHWM)

printf '%-10s %16s %16s %8s\n' protocol "server req/s" "nginx req/s" ratio
printf '%-10s %16.0f %16.0f %8.2f\n' "HTTP/1.1" "$server_h1" "$nginx_h1_rate" \
  "$(awk -v a="$server_h1" -v b="$nginx_h1_rate" 'BEGIN { print a / b }')"
printf '%-10s %16.0f %16.0f %8.2f\n' "h2c" "$server_h2" "$nginx_h2_rate" \
  "$(awk -v a="$server_h2" -v b="$nginx_h2_rate" 'BEGIN { print a / b }')"
echo "settings: $requests requests, $connections connections, $threads client threads, $streams streams per h2c connection"
echo "server resident memory: idle $idle_rss KiB, peak $peak_rss KiB"
