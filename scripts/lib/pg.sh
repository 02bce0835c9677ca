# Throwaway PostgreSQL server for one test run: trust authentication, loopback only,
# a free port, fsync off. pg_start exports VELNOR_TEST_PG_URL; pg_stop removes everything.
# PG_DURABILITY replaces the fsync settings, for a benchmark that syncs as a real server does.

pg_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$dir" ] || { echo "PostgreSQL server binaries not found" >&2; return 1; }
  echo "$dir"
}

pg_free_port() {
  python3 - <<'PY' 2>/dev/null || echo 54329
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

pg_start() {
  local bin
  bin=$(pg_bin)
  PG_DIR=$(mktemp -d /tmp/velnor-pg.XXXXXX)
  chown postgres:postgres "$PG_DIR"
  PG_PORT=$(pg_free_port)
  runuser -u postgres -- "$bin/initdb" -D "$PG_DIR/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 >"$PG_DIR/initdb.log" 2>&1 \
    || { cat "$PG_DIR/initdb.log" >&2; return 1; }
  runuser -u postgres -- "$bin/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $PG_PORT ${PG_DURABILITY:--c fsync=off -c synchronous_commit=off -c full_page_writes=off} -c unix_socket_directories=$PG_DIR -c max_connections=200" start >/dev/null \
    || { cat "$PG_DIR/server.log" >&2; return 1; }
  runuser -u postgres -- "$bin/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres velnor_test
  export VELNOR_TEST_PG_URL="postgres://postgres@127.0.0.1:$PG_PORT/velnor_test"
  echo "PostgreSQL test server at $VELNOR_TEST_PG_URL"
}

pg_stop() {
  [ -n "${PG_DIR:-}" ] || return 0
  runuser -u postgres -- "$(pg_bin)/pg_ctl" -D "$PG_DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PG_DIR"
  PG_DIR=""
}
