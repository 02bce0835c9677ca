#!/usr/bin/env python3
"""The large-instance benchmark behind bench/scale.sh (see there for the usage).

Per size and engine it generates a pristine instance once (scale_gen.py, into a database that
the first binary's `init` made) and keeps it under the data folder. Per binary it then resets
a working copy from the pristine one, starts the server and measures, while another account's
client (a separate process) sends GET /api/v1/account and small `config` PUTs back to back:
the admin routes (cold first call and the median of the warm ones), the client's worst latency
and its 5xx answers during each, an admin backup through the API, the audit retention pass
after `audit_days` goes from 400 to 90, then with the server stopped the `backup` command and
`restore` of the admin backup into a new data directory (wall time and peak RSS), and the
floor of that restore: the same rows inserted directly in one transaction.
Each result is a JSON file in DATA/results; `table` prints them side by side.
"""
import argparse
import hashlib
import base64
import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = {  # accounts, events, MB of bundles (decoded ciphertext, 10^6 bytes)
    "small": (100, 100_000, 218),
    "medium": (1000, 1_000_000, 1400),
    "large": (10_000, 3_000_000, 1400),
}
PASSWORD = "scale-bench-password-1"
WARM_CALLS = 4
CLIENT_GAP = 0.02  # s between the client's requests


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, file=sys.stderr, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


# --- PostgreSQL: a server of our own under DATA/pg (trust, loopback, as scripts/lib/pg.sh) ---
class Pg:
    def __init__(self, data):
        self.dir = os.path.join(data, "pg")
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
        if not bins:
            sys.exit("PostgreSQL server binaries not found")
        self.bin = bins[-1]
        self.port = free_port()
        self.started = False

    def _as_pg(self, *cmd, **kw):
        return subprocess.run(["runuser", "-u", "postgres", "--", *cmd], check=True, **kw)

    def start(self):
        if self.started:
            return
        if not os.path.exists(os.path.join(self.dir, "data", "PG_VERSION")):
            os.makedirs(self.dir, exist_ok=True)
            shutil.chown(self.dir, "postgres", "postgres")
            self._as_pg(self.bin + "/initdb", "-D", self.dir + "/data", "-A", "trust", "-U",
                        "postgres", "-E", "UTF8", "--locale=C.UTF-8", stdout=subprocess.DEVNULL)
        opts = ("-c listen_addresses=127.0.0.1 -p %d -c fsync=off -c synchronous_commit=off "
                "-c full_page_writes=off -c unix_socket_directories=%s -c max_connections=200 "
                "-c shared_buffers=1GB -c max_wal_size=1GB -c min_wal_size=80MB" % (self.port, self.dir))
        self._as_pg(self.bin + "/pg_ctl", "-D", self.dir + "/data", "-l", self.dir + "/server.log",
                    "-w", "-t", "120", "-o", opts, "start", stdout=subprocess.DEVNULL)
        self.started = True

    def stop(self):
        if self.started:
            self._as_pg(self.bin + "/pg_ctl", "-D", self.dir + "/data", "-m", "fast", "-w",
                        "stop", stdout=subprocess.DEVNULL)
            self.started = False

    def url(self, db):
        return "postgres://postgres@127.0.0.1:%d/%s" % (self.port, db)

    def sql(self, sql, db="postgres"):
        return subprocess.run(["psql", "-X", "-q", "-At", self.url(db), "-c", sql], check=True,
                              capture_output=True, text=True).stdout.strip()

    def recreate(self, db, template=None):
        self.sql("DROP DATABASE IF EXISTS %s" % db)
        self.sql("CREATE DATABASE %s%s" % (db, " TEMPLATE " + template if template else ""))

    def exists(self, db):
        return self.sql("SELECT 1 FROM pg_database WHERE datname='%s'" % db) == "1"


# --- the instance on disk ----------------------------------------------------------------
def write_config(data_dir, port, **over):
    path = os.path.join(data_dir, "config.json")
    with open(path) as f:
        cfg = json.load(f)
    cfg.update({"listen": "127.0.0.1:%d" % port, "public_url": "http://127.0.0.1:%d" % port,
                "registration": False, "backup_enabled": False, "backup_max_mb": 1048576,
                "audit_days": 400})
    cfg.update(over)
    with open(path, "w") as f:
        json.dump(cfg, f)


def init_instance(binary, data_dir, engine, pg, db):
    shutil.rmtree(data_dir, ignore_errors=True)
    env = dict(os.environ)
    args = [binary, "--data-dir", data_dir, "init", "--admin", "admin"]
    if engine == "postgres":
        pg.recreate(db)
        env["VELNOR_DATABASE_URL"] = pg.url(db)
        args += ["--database", "postgres"]
    p = subprocess.run(args, input=PASSWORD + "\n", text=True, env=env, capture_output=True)
    if p.returncode != 0:
        sys.exit("init failed: " + p.stderr)


def pristine_dir(data, engine, size):
    return os.path.join(data, "pristine", "%s-%s" % (engine, size))


def ensure_pristine(data, engine, size, binary, pg):
    d = pristine_dir(data, engine, size)
    meta = os.path.join(d, "scale-meta.json")
    if os.path.exists(meta) and (engine == "sqlite" or pg.exists("pristine_" + size)):
        with open(meta) as f:
            return json.load(f)
    accounts, events, mb = SIZES[size]
    log("generating %s %s: %d accounts, %d events, %d MB of bundles" %
        (engine, size, accounts, events, mb))
    init_instance(binary, d, engine, pg, "pristine_" + size)
    cmd = [sys.executable, os.path.join(HERE, "scale_gen.py"), "--data-dir", d, "--accounts",
           str(accounts - 1), "--events", str(events), "--bundle-mb", str(mb), "--engine", engine]
    if engine == "postgres":
        cmd += ["--pg-url", pg.url("pristine_" + size)]
    subprocess.run(cmd, check=True)
    with open(meta) as f:
        m = json.load(f)
    m["disk_bytes"] = (os.path.getsize(os.path.join(d, "sync.sqlite")) if engine == "sqlite"
                       else int(pg.sql("SELECT pg_database_size('pristine_%s')" % size)))
    with open(meta, "w") as f:
        json.dump(m, f, indent=1)
    return m


# --- HTTP ---------------------------------------------------------------------------------
def request(port, method, path, token=None, body=None, headers=None, timeout=900):
    h = {"accept": "application/json"}
    if token:
        h["authorization"] = "Bearer " + token
    if method != "GET":
        h["x-velnor-admin"] = "1"
    if body is not None:
        h["content-type"] = "application/json"
    h.update(headers or {})
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    t = time.monotonic()
    try:
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        return r.status, time.monotonic() - t, data
    finally:
        c.close()


def small_bundle():
    cipher = os.urandom(1024)
    return json.dumps({"ciphertext": base64.b64encode(cipher).decode(), "format_version": 1,
                       "nonce": base64.b64encode(os.urandom(12)).decode(),
                       "sha256": hashlib.sha256(cipher).hexdigest()})


class BundleWriter:
    """Small `config` PUTs of one account, each with the generation it last saw."""
    def __init__(self, port, token):
        self.port, self.token = port, token
        st, _, data = request(port, "GET", "/api/v1/sync/bundles/config", token)
        self.gen = json.loads(data)["generation"] if st == 200 else 0
        self.body = small_bundle()

    def put(self, conn=None):
        h = {"authorization": "Bearer " + self.token, "content-type": "application/json",
             "if-match": '"%d"' % self.gen}
        t = time.monotonic()
        if conn is None:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
        else:
            c = conn
        c.request("PUT", "/api/v1/sync/bundles/config", body=self.body, headers=h)
        r = c.getresponse()
        data = r.read()
        lat = time.monotonic() - t
        if conn is None:
            c.close()
        try:
            g = json.loads(data).get("generation")
            if isinstance(g, int):
                self.gen = g
        except ValueError:
            pass
        return r.status, lat


def client_main(port, token, out):
    """The steady client: GET /api/v1/account and a small PUT, alternately, one connection."""
    w = BundleWriter(port, token)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    f = open(out, "w", buffering=1)
    c = None
    i = 0
    while not stop:
        if c is None:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=900)
        start = time.time()
        kind = "get" if i % 2 == 0 else "put"
        try:
            if kind == "get":
                t = time.monotonic()
                c.request("GET", "/api/v1/account", headers={"authorization": "Bearer " + token})
                r = c.getresponse()
                r.read()
                st, lat = r.status, time.monotonic() - t
            else:
                st, lat = w.put(c)
        except (OSError, http.client.HTTPException):
            st, lat = 0, time.time() - start
            c.close()
            c = None
        f.write("%.4f %.4f %d %s\n" % (start, lat, st, kind))
        i += 1
        time.sleep(CLIENT_GAP)


class Client:
    def __init__(self, port, token, path):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)  # the wait below is for this client's first answer
        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "client", str(port),
                                   token, path])
        for _ in range(600):
            if self.lines():
                return
            time.sleep(0.05)
        raise RuntimeError("the client got no answer in 30 s")

    def lines(self):
        try:
            with open(self.path) as f:
                rows = [line.split() for line in f if line.endswith("\n")]
            return [(float(a), float(b), int(c), d) for a, b, c, d in rows]
        except FileNotFoundError:
            return []

    def window(self, t0, t1):
        """Worst latency and 5xx/failed answers of the requests that overlap [t0, t1]."""
        deadline = time.time() + 300
        while time.time() < deadline:  # until the request in flight at t1 has finished
            rows = self.lines()
            if rows and rows[-1][0] > t1:
                break
            time.sleep(0.05)
        sel = [r for r in rows if r[0] <= t1 and r[0] + r[1] >= t0]
        return {"client_worst": round(max((r[1] for r in sel), default=0), 4),
                "client_errors": sum(1 for r in sel if r[2] >= 500 or r[2] == 0),
                "client_requests": len(sel),
                "client_statuses": sorted({r[2] for r in sel})}

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=950)


def vm(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except FileNotFoundError:
        pass
    return None


def timed(cmd, env=None, timeout=None):
    """Runs cmd under /usr/bin/time -v: (exit status or 'timeout', wall s, peak RSS bytes)."""
    tf = "/tmp/scale-time.%d" % os.getpid()
    t = time.monotonic()
    p = subprocess.Popen(["/usr/bin/time", "-v", "-o", tf, *cmd], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # time ignores SIGINT itself: the signal goes to its process group, the command's.
        os.killpg(p.pid, signal.SIGINT)
        try:
            p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
        return "timeout", round(time.monotonic() - t, 2), None, ""
    wall = time.monotonic() - t
    rss = None
    with open(tf) as f:
        for line in f:
            if "Maximum resident set size" in line:
                rss = int(line.split()[-1]) * 1024
    os.unlink(tf)
    return p.returncode, round(wall, 2), rss, (out + err)[-2000:]


# --- one binary on one instance --------------------------------------------------------------
def measure(binary, label, engine, size, data, pg, restore_timeout, out_dir):
    meta = ensure_pristine(data, engine, size, binary, pg)
    res = {"label": label, "binary": binary, "engine": engine, "size": size, "when":
           time.strftime("%Y-%m-%d %H:%M:%S"), "load_start": os.getloadavg()[0],
           "instance": {k: meta.get(k) for k in ("accounts", "sessions", "bundles",
                                                 "bundle_bytes", "events", "disk_bytes")}}
    run = os.path.join(data, "run")
    shutil.rmtree(run, ignore_errors=True)
    t = time.monotonic()
    subprocess.run(["cp", "-a", "--reflink=auto", pristine_dir(data, engine, size), run], check=True)
    port = free_port()
    over = {}
    if engine == "postgres":
        pg.recreate("run", "pristine_" + size)
        over["database_url"] = pg.url("run")
    write_config(run, port, **over)
    res["reset_s"] = round(time.monotonic() - t, 1)

    def count_old(cutoff):
        if engine == "sqlite":
            c = sqlite3.connect("file:%s/sync.sqlite?mode=ro" % run, uri=True, timeout=60)
            try:
                return c.execute("SELECT COUNT(*) FROM vn_events WHERE at<?", (cutoff,)).fetchone()[0]
            finally:
                c.close()
        return int(pg.sql("SELECT COUNT(*) FROM vn_events WHERE at<%d" % cutoff, "run"))

    srv_log = open(os.path.join(data, "server-%s.log" % label), "w")
    t_spawn = time.time()
    srv = subprocess.Popen([binary, "--data-dir", run, "run"], stdout=srv_log, stderr=srv_log)
    client = None
    try:
        while True:
            try:
                if request(port, "GET", "/healthz", timeout=5)[0] == 200:
                    break
            except OSError:
                pass
            if srv.poll() is not None:
                raise RuntimeError("the server exited: see %s" % srv_log.name)
            if time.time() - t_spawn > 900:
                raise RuntimeError("the server did not come up in 900 s")
            time.sleep(0.05)
        t_up = time.time()
        res["startup_s"] = round(t_up - t_spawn, 2)
        admin = meta["admin_token"]

        # Idle client figures, both accounts.
        for who in ("small", "big"):
            tok = meta[who]["token"]
            gets = [request(port, "GET", "/api/v1/account", tok)[1] for _ in range(10)]
            w = BundleWriter(port, tok)
            puts = []
            for _ in range(10):
                st, lat = w.put()
                if st != 200:
                    raise RuntimeError("small PUT answered %d" % st)
                puts.append(lat)
            res["idle_%s_get_ms" % who] = round(statistics.median(gets) * 1000, 1)
            res["idle_%s_get_first_ms" % who] = round(gets[0] * 1000, 1)
            res["idle_%s_put_ms" % who] = round(statistics.median(puts) * 1000, 1)

        client = Client(port, meta["small"]["token"], os.path.join(data, "client-%s.log" % label))
        routes = [("status", "/admin/api/status"),
                  ("events_user", "/admin/api/events?user_id=" + meta["few_events"]["id"]),
                  ("events_deep", "/admin/api/events?offset=100000")]
        for name, path in routes:
            t0 = time.time()
            times, statuses = [], set()
            # A fast route is called for at least a second, so that the client's requests meet
            # it; a slow one gets fewer warm calls: at least 2, until a minute has passed.
            while ((len(times) < 1 + WARM_CALLS or time.time() - t0 < 1) and len(times) < 200
                   and (len(times) < 3 or time.time() - t0 < 60)):
                st, lat, _ = request(port, "GET", path, admin)
                statuses.add(st)
                times.append(lat)
            t1 = time.time()
            res[name] = {"cold_ms": round(times[0] * 1000, 1),
                         "median_ms": round(statistics.median(times[1:]) * 1000, 1),
                         "max_ms": round(max(times) * 1000, 1), "warm_calls": len(times) - 1,
                         "statuses": sorted(statuses),
                         **client.window(t0, t1)}
            log(label, engine, size, name, res[name])

        # Admin backup through the API; done when the status says it is no longer running.
        t0 = time.time()
        st, _, _ = request(port, "POST", "/admin/api/backups", admin, body="{}")
        b = {"post_status": st}
        while True:
            time.sleep(0.25)
            st, _, data_ = request(port, "GET", "/admin/api/backups", admin)
            state = json.loads(data_).get("state", {}) if st == 200 else {}
            if not state.get("running") and state.get("finished", 0) >= int(t0):
                break
            if time.time() - t0 > 3600:
                b["unfinished"] = True
                break
        t1 = time.time()
        files = sorted(glob.glob(os.path.join(run, "backups", "*")), key=os.path.getmtime)
        b.update({"seconds": round(t1 - t0, 2), "file_bytes": os.path.getsize(files[-1]) if files
                  else None, "ok": bool(state.get("success")),
                  "server_peak_rss": vm(srv.pid, "VmHWM"), **client.window(t0, t1)})
        res["admin_backup"] = b
        log(label, engine, size, "admin backup", b)

        # Retention: audit_days 400 -> 90; the pass runs at the next minute tick of the server's
        # maintenance loop (first tick when it came up).
        t0 = time.time()
        cutoff = int(t0) - 90 * 86400
        old = count_old(cutoff)
        st, _, _ = request(port, "PUT", "/admin/api/settings", admin,
                           body=json.dumps({"audit_days": 90}))
        r = {"settings_status": st, "old_rows": old}
        gone = None
        while time.time() - t0 < 900:
            time.sleep(0.2)
            if count_old(cutoff) == 0:
                gone = time.time()
                break
        if gone is None:
            r["unfinished"] = True
            gone = time.time()
        ticks = [t_up + 60 * k for k in range(1, 100)]
        tick = next(x for x in ticks if x >= t0)
        r.update({"gone_after_set_s": round(gone - t0, 2), "pass_s": round(gone - tick, 2),
                  **client.window(min(tick, gone), gone + 0.5)})
        # The server logs a slow statement with its time: the deletes of the pass among them.
        slow = []
        for f in glob.glob(os.path.join(run, "logs", "*.jsonl")):
            with open(f, errors="replace") as fh:
                for line in fh:
                    if "DELETE FROM vn_events" in line and "slow statement" in line:
                        slow.append(json.loads(line)["fields"].get("elapsed_ms", 0))
        r["logged_slow_deletes_ms"] = slow
        res["retention"] = r
        log(label, engine, size, "retention", r)
        client.stop()
        client = None
        res["server_peak_rss"] = vm(srv.pid, "VmHWM")
    finally:
        if client:
            client.stop()
        srv.send_signal(signal.SIGINT)
        try:
            srv.wait(timeout=60)
        except subprocess.TimeoutExpired:
            srv.kill()
            srv.wait()
        srv_log.close()

    # The backup command on the stopped server.
    env = dict(os.environ)
    rc, wall, rss, out = timed([binary, "--data-dir", run, "backup"], env=env)
    res["cli_backup"] = {"status": rc, "seconds": wall, "peak_rss": rss}
    log(label, engine, size, "backup command", res["cli_backup"])
    backup_file = sorted(glob.glob(os.path.join(run, "backups", "*")), key=os.path.getmtime)
    backup_file = backup_file[0] if backup_file else None  # the admin backup

    # Restore of the admin backup into a new data directory (an empty database on PostgreSQL).
    target = os.path.join(data, "restore")
    shutil.rmtree(target, ignore_errors=True)
    cmd = [binary, "--data-dir", target, "restore", backup_file]
    if engine == "postgres":
        pg.recreate("restored")
        env["VELNOR_DATABASE_URL"] = pg.url("restored")
        cmd += ["--database", "postgres"]
    rc, wall, rss, out = timed(cmd, env=env, timeout=restore_timeout)
    res["restore"] = {"status": rc, "seconds": wall, "peak_rss": rss,
                      "output": out[-300:] if rc not in (0, "timeout") else ""}
    log(label, engine, size, "restore", res["restore"])
    shutil.rmtree(target, ignore_errors=True)

    # The floor: the same rows (no sessions: a backup holds none) inserted directly, in one
    # transaction, into the schema this binary creates.
    floor_dir = os.path.join(data, "floor")
    init_instance(binary, floor_dir, engine, pg, "floor")
    t = time.monotonic()
    if engine == "sqlite":
        sql = ("ATTACH '%s/sync.sqlite' AS p; BEGIN; DELETE FROM main.vn_events; "
               "DELETE FROM main.vn_users; INSERT INTO main.vn_users SELECT * FROM p.vn_users; "
               "INSERT INTO main.vn_bundles SELECT * FROM p.vn_bundles; "
               "INSERT INTO main.vn_events SELECT * FROM p.vn_events; COMMIT;" %
               pristine_dir(data, engine, size))
        subprocess.run(["sqlite3", os.path.join(floor_dir, "sync.sqlite")], input=sql, text=True,
                       check=True)
    else:
        pg.sql("DELETE FROM vn_events; DELETE FROM vn_users;", "floor")
        # One COPY per table (PostgreSQL has no statement across two databases).
        for table in ("vn_users", "vn_bundles", "vn_events"):
            subprocess.run("psql -X -q '%s' -c 'COPY %s TO STDOUT' | psql -X -q '%s' -c "
                           "'COPY %s FROM STDIN'" % (pg.url("pristine_" + size), table,
                                                     pg.url("floor"), table),
                           shell=True, check=True)
    res["restore_floor_s"] = round(time.monotonic() - t, 2)
    shutil.rmtree(floor_dir, ignore_errors=True)
    if engine == "postgres":
        for db in ("floor", "restored", "run"):
            pg.sql("DROP DATABASE IF EXISTS %s" % db)
    shutil.rmtree(run, ignore_errors=True)
    res["load_end"] = os.getloadavg()[0]
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "%s-%s-%s.json" % (label, engine, size))
    with open(path, "w") as f:
        json.dump(res, f, indent=1)
    log("wrote", path)
    return res


# --- the table -----------------------------------------------------------------------------
def ms(v):
    return "-" if v is None else ("%.0f ms" % (v * 1000) if v < 10 else "%.1f s" % v)


def fmt_route(r):
    if not r:
        return "-"
    err = " %d×5xx" % r["client_errors"] if r.get("client_errors") else ""
    return "%s (cold %s) | cl %s%s" % (ms(r["median_ms"] / 1000), ms(r["cold_ms"] / 1000),
                                       ms(r["client_worst"]) if r.get("client_requests") else "-",
                                       err)


def mb(v):
    return "-" if v is None else "%.0f MB" % (v / 1e6)


def fmt_rows(res):
    b, rt, re_ = res.get("admin_backup", {}), res.get("retention", {}), res.get("restore", {})
    cb = res.get("cli_backup", {})
    rst = ("unfinished after %s s" % re_["seconds"] if re_.get("status") == "timeout" else
           "%s s, %s" % (re_.get("seconds"), mb(re_.get("peak_rss"))) if re_.get("status") == 0
           else "FAILED %s" % re_.get("status"))
    err = lambda x: " %d×5xx" % x["client_errors"] if x.get("client_errors") else ""
    return [
        ("instance", "%d acc, %d ev, %s bundles, db %s" % (
            res["instance"]["accounts"], res["instance"]["events"],
            mb(res["instance"]["bundle_bytes"]), mb(res["instance"]["disk_bytes"]))),
        ("startup", "%s s" % res.get("startup_s")),
        ("status", fmt_route(res.get("status"))),
        ("events user_id=", fmt_route(res.get("events_user"))),
        ("events offset=100000", fmt_route(res.get("events_deep"))),
        ("account GET/PUT small", "%s / %s ms (first GET %s)" % (
            res.get("idle_small_get_ms"), res.get("idle_small_put_ms"),
            res.get("idle_small_get_first_ms"))),
        ("account GET/PUT 41 MB", "%s / %s ms (first GET %s)" % (
            res.get("idle_big_get_ms"), res.get("idle_big_put_ms"),
            res.get("idle_big_get_first_ms"))),
        ("admin backup", "%s s, %s file | cl %s%s" % (b.get("seconds"), mb(b.get("file_bytes")),
                                                    ms(b.get("client_worst")), err(b))),
        ("backup command", "%s s, %s" % (cb.get("seconds"), mb(cb.get("peak_rss")))),
        ("restore", rst),
        ("restore floor", "%s s" % res.get("restore_floor_s")),
        ("retention (%s rows)" % rt.get("old_rows"),
         "%s%s s after tick%s | cl %s%s" % (
             "unfinished " if rt.get("unfinished") else "", rt.get("pass_s"),
             " (slow DELETEs logged: %d, %s in all)" % (
                 len(rt["logged_slow_deletes_ms"]), ms(sum(rt["logged_slow_deletes_ms"]) / 1000))
             if rt.get("logged_slow_deletes_ms") else "",
             ms(rt.get("client_worst")), err(rt))),
        ("server peak RSS", mb(res.get("server_peak_rss"))),
        ("load avg start/end", "%.1f / %.1f" % (res.get("load_start", 0), res.get("load_end", 0))),
    ]


def aims(res):
    """The aims at the large size on SQLite: admin routes < 100 ms (deep page < 500 ms), client
    never > 1 s behind any of them or a backup, restore within 2x its floor."""
    out = []
    for name, limit in (("status", 100), ("events_user", 100), ("events_deep", 500)):
        r = res.get(name) or {}
        out.append("%s %s (cold %s)" % (name, "met" if r and r["median_ms"] < limit else "NOT met",
                                        "met" if r and r["cold_ms"] < limit else "NOT met"))
    worst = max([(res.get(k) or {}).get("client_worst", 99) for k in
                 ("status", "events_user", "events_deep", "admin_backup")])
    out.append("client<=1s %s (%s)" % ("met" if worst <= 1 else "NOT met", ms(worst)))
    re_ = res.get("restore", {})
    fl = res.get("restore_floor_s") or 0
    ok = re_.get("status") == 0 and fl and re_["seconds"] <= 2 * fl
    out.append("restore<=2x floor %s" % ("met" if ok else "NOT met"))
    return ", ".join(out)


def table(out_dir, labels):
    files = sorted(glob.glob(os.path.join(out_dir, "*.json")))
    results = {}
    for f in files:
        with open(f) as fh:
            r = json.load(fh)
        results[(r["engine"], r["size"], r["label"])] = r
    if not labels:
        labels = sorted({k[2] for k in results})
    order = {s: i for i, s in enumerate(SIZES)}
    combos = sorted({(k[0], k[1]) for k in results}, key=lambda k: (k[0] != "sqlite", order[k[1]]))
    for engine, size in combos:
        cols = [results.get((engine, size, l)) for l in labels]
        if not any(cols):
            continue
        print("\n== %s, %s ==" % (engine, size))
        rows = [fmt_rows(c) if c else None for c in cols]
        names = [n for n, _ in next(r for r in rows if r)]
        w0 = max(len(n) for n in names)
        widths = [max([len(l)] + [len(v) for _, v in r]) if r else len(l)
                  for l, r in zip(labels, rows)]
        print("  ".join([" " * w0] + [l.ljust(w) for l, w in zip(labels, widths)]))
        for i, n in enumerate(names):
            print("  ".join([n.ljust(w0)] + [(r[i][1] if r else "-").ljust(w)
                                              for r, w in zip(rows, widths)]))
        for l, c in zip(labels, cols):
            if c:
                print("  aims (%s): %s" % (l, aims(c)))
        print("  (route: median of the warm calls, at least %d or a second of them (cold: the "
              "first after start) | cl: the client's worst latency during it)" % WARM_CALLS)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "client":
        client_main(int(sys.argv[2]), sys.argv[3], sys.argv[4])
        return
    ap = argparse.ArgumentParser(prog="scale.sh")
    ap.add_argument("--bin", action="append", default=[], metavar="LABEL=PATH",
                    help="a server binary to measure (repeatable)")
    ap.add_argument("--sizes", default="small")
    ap.add_argument("--engines", default="sqlite")
    ap.add_argument("--data", default="/work/scale-data")
    ap.add_argument("--restore-timeout", type=float, default=900)
    ap.add_argument("--table-only", action="store_true")
    ap.add_argument("--generate-only", action="store_true")
    a = ap.parse_args()
    bins = []
    for b in a.bin:
        label, _, path = b.partition("=")
        if not os.access(path, os.X_OK):
            sys.exit("not an executable: %s" % path)
        bins.append((label, os.path.abspath(path)))
    out_dir = os.path.join(a.data, "results")
    if a.table_only:
        table(out_dir, [l for l, _ in bins])
        return
    if not bins:
        sys.exit("give at least one --bin LABEL=PATH")
    sizes = a.sizes.split(",")
    engines = a.engines.split(",")
    for s in sizes:
        if s not in SIZES:
            sys.exit("unknown size %s (small, medium, large)" % s)
    pg = Pg(a.data)
    try:
        for engine in engines:
            if engine == "postgres":
                pg.start()
            for size in sizes:
                ensure_pristine(a.data, engine, size, bins[0][1], pg)
                if a.generate_only:
                    continue
                for label, path in bins:
                    try:
                        measure(path, label, engine, size, a.data, pg, a.restore_timeout, out_dir)
                    except Exception as e:  # the other runs still go ahead
                        log("FAILED", label, engine, size, repr(e))
    finally:
        pg.stop()
    if not a.generate_only:
        table(out_dir, [l for l, _ in bins])


if __name__ == "__main__":
    main()
