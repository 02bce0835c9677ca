# Sourced by the bench scripts: our server from the build tree on a free loopback port, with a
# temporary data directory, and nginx installed without its system service.
#
#   velnor_start WORK_DIR [QUOTA_MB] [CONFIG_MEMBERS]
#                                      sets velnor_pid and velnor_base; registration is on;
#                                      CONFIG_MEMBERS are more config.json members, e.g.
#                                      '"tls_cert": "/x/cert.pem", "tls_key": "/x/key.pem"'
#                                      (then velnor_base is https); the command line starts
#                                      with the words of VELNOR_WRAPPER if set (e.g. prlimit)
#   velnor_stop                        ends the server started by velnor_start
#   velnor_server_binary               the server binary velnor_start runs (built when missing)
#   install_nginx                      as root, when nginx is missing; leaves no service running
#   need CMD PACKAGE ...               installs the Debian packages whose command is missing
#   free_port                          a loopback port no socket holds
#   await_up URL PID LOG WHAT          until URL answers, or the process PID has ended
#   end_process PID SIGNAL             ends a process started here, SIGKILL after 10 s
# VELNOR_BUILD_DIR (default ./build) names the build tree; the server is built when missing.
# VELNOR_SERVER names a server binary to use instead (nothing is built then).

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
velnor_build="${VELNOR_BUILD_DIR:-$bench_root/build}"
velnor_pid=""
velnor_base=""

# need CMD PACKAGE [CMD PACKAGE ...]: install the Debian packages whose command is missing.
need() {
  local missing=()
  while [ $# -gt 0 ]; do command -v "$1" >/dev/null || missing+=("$2"); shift 2; done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing ${missing[*]} ..." >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# free_port: a loopback TCP port no socket holds now, below the kernel's ephemeral range.
# Outgoing connections (curl's health checks among them) take their local ports from that
# range, and a port one holds, open or in TIME-WAIT, is no listener yet fails the server's
# bind with "Address already in use".
free_port() {
  local p _ ephemeral
  read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range
  for _ in $(seq 200); do
    p=$(shuf -i "20000-$((ephemeral - 1))" -n 1)
    ss -Htan "sport = :$p" | grep -q . || { echo "$p"; return 0; }
  done
  echo "no free port found" >&2; return 1
}

velnor_server_binary() {
  local server=${VELNOR_SERVER:-}
  if [ -n "$server" ]; then
    [ -x "$server" ] || { echo "VELNOR_SERVER=$server is not an executable" >&2; return 1; }
    echo "$server"
    return 0
  fi
  server="$velnor_build/src/main/velnor-sync-server"
  if [ ! -x "$server" ]; then
    cmake -S "$bench_root" -B "$velnor_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$velnor_build" --target velnor-sync-server >/dev/null
  fi
  echo "$server"
}

velnor_start() {
  local work=$1 quota_mb=${2:-75} members=${3:-} server port scheme=http
  local wrapper=()
  read -r -a wrapper <<<"${VELNOR_WRAPPER:-}"
  server=$(velnor_server_binary) || return 1
  port=$(free_port)
  case $members in *'"tls_cert"'*) scheme=https ;; esac
  velnor_base="$scheme://127.0.0.1:$port"
  mkdir -p "$work/velnor-data"
  # Only what differs from the defaults: the server's reader fills in every key left out.
  cat >"$work/velnor-data/config.json" <<JSON
{"listen": "127.0.0.1:$port", "public_url": "$velnor_base", "registration": true,
 "quota_mb": $quota_mb, "backup_enabled": false${members:+, $members}}
JSON
  "${wrapper[@]}" "$server" --data-dir "$work/velnor-data" run >"$work/velnor.log" 2>&1 &
  velnor_pid=$!
  await_up "$velnor_base/healthz" "$velnor_pid" "$work/velnor.log" "the server"
}

velnor_stop() {
  [ -n "$velnor_pid" ] || return 0
  end_process "$velnor_pid" INT
  velnor_pid=""
}

# await_up URL PID LOG WHAT: until URL answers (10 s at most), or the process PID has ended;
# then the end of its LOG tells why.
await_up() {
  local url=$1 pid=$2 log=$3 what=$4
  for _ in $(seq 1 200); do
    curl -fks -o /dev/null "$url" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$what did not come up" >&2
  tail -n 20 "$log" >&2
  return 1
}

# end_process PID SIGNAL: sends SIGNAL, and SIGKILL if the process is still there 10 s later.
end_process() {
  local pid=$1 signal=$2
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Debian starts and enables a service when its package is installed: policy-rc.d (exit 101)
# forbids the start during the installation, and the service is disabled afterwards.
install_nginx() {
  dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q 'install ok installed' && return 0
  local policy=/usr/sbin/policy-rc.d ours="" status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    ours=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx >/dev/null ||
    status=$?
  [ -n "$ours" ] && rm -f "$policy"
  ((status == 0)) || return "$status"
  # systemctl disables the unit and its SysV links even where systemd is not running.
  systemctl disable nginx.service >/dev/null 2>&1 || update-rc.d nginx disable >/dev/null 2>&1 || true
  if [ -d /run/systemd/system ]; then systemctl stop nginx.service >/dev/null 2>&1 || true; fi
}
