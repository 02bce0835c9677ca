#!/usr/bin/env python3
"""Fills a freshly initialised instance with a large, realistic population, written straight
into its database: accounts with sessions and key envelopes, bundles of realistic sizes within
the quota, and audit events spread over the last 120 days.

    scale_gen.py --data-dir DIR --accounts N --events N --bundle-mb N
                 [--engine sqlite|postgres --pg-url URL] [--seed N]

DIR holds an instance made by `velnor-sync-server init` (SQLite: DIR/sync.sqlite; PostgreSQL:
the database at --pg-url, written through psql COPY). Every account gets the password hash of
the administrator that init created, so any of them can log in with its password. Writes
DIR/scale-meta.json: the tokens and ids of the accounts the benchmark uses (the administrator,
a small and a 41 MB client account, an account with few events) and the counts written.
"""
import argparse
import base64
import hashlib
import json
import os
import random
import sqlite3
import subprocess
import sys
import time
import uuid

DAY = 86400
SPAN_DAYS = 120
MIB = 1 << 20
QUOTA = 75 * MIB
# Largest decoded ciphertext per namespace (the server's upload limits).
NS_MAX = {"skins": 20 * MIB, "config": 5 * MIB, "lexicon": 50 * MIB}
BIG_CLIENT = {"lexicon": 40 * MIB, "skins": 1 * MIB - 4096, "config": 4096}  # 41 MB in all
SMALL_CLIENT = {"config": 2048, "skins": 16384}
FEW_EVENTS = 12

ACTIONS = [  # (action, weight, status, has namespace)
    ("download", 52, 200, True), ("upload", 30, 200, True), ("login", 11, 200, False),
    ("conflict", 4, 409, True), ("key-update", 1, 200, False),
    ("delete-bundle", 0.5, 200, True), ("login-failed", 1.5, 401, False),
]


def new_id(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def token_of(i, d):
    # 32..256 bytes; the session row stores its SHA-256 hex digest.
    return "scale-token-%07d-%d-" % (i, d) + "t" * 24


def bundle_body(size):
    cipher = os.urandom(size)
    return ('{"ciphertext":"%s","format_version":1,"nonce":"%s","sha256":"%s"}' % (
        base64.b64encode(cipher).decode(), base64.b64encode(os.urandom(12)).decode(),
        hashlib.sha256(cipher).hexdigest()))


def envelope(rng):
    return json.dumps({"kdf": {"alg": "argon2id", "m": 65536, "p": 1, "t": 3,
                               "salt": base64.b64encode(rng.randbytes(16)).decode()},
                       "nonce": base64.b64encode(rng.randbytes(12)).decode(),
                       "wrapped_key": base64.b64encode(rng.randbytes(48)).decode()},
                      separators=(",", ":"), sort_keys=True)


def plan_bundles(rng, n_users, total):
    """Per ordinary account a dict namespace -> size: many small bundles, a tail of several MB,
    scaled to `total` bytes, each account within the quota."""
    plans = []
    for _ in range(n_users):
        p = {}
        if rng.random() < 0.92:
            p["config"] = rng.lognormvariate(9.5, 1.0)       # ~13 KB median
        if rng.random() < 0.55:
            p["skins"] = rng.lognormvariate(11.5, 1.3)       # ~100 KB median
        if rng.random() < 0.75:
            p["lexicon"] = rng.lognormvariate(12.5, 1.6)     # ~270 KB median, MB tail
        plans.append(p)
    for _ in range(30):
        s = sum(v for p in plans for v in p.values())
        if s <= 0:
            break
        f = total / s
        if abs(f - 1) < 0.002:
            break
        for p in plans:
            for ns in p:
                p[ns] = min(p[ns] * f, NS_MAX[ns] * 0.9)
            t = sum(p.values())
            if t > QUOTA * 0.9:
                for ns in p:
                    p[ns] *= QUOTA * 0.9 / t
    return [{ns: max(1, int(v)) for ns, v in p.items()} for p in plans]


class SqliteSink:
    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA cache_size=-1000000")
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("BEGIN")

    def query(self, sql):
        return self.db.execute(sql).fetchall()

    def rows(self, table, ncols, rows):
        sql = "INSERT INTO %s VALUES(%s)" % (table, ",".join("?" * ncols))
        batch = []
        for r in rows:
            batch.append(r)
            if len(batch) >= 5000:
                self.db.executemany(sql, batch)
                batch = []
        if batch:
            self.db.executemany(sql, batch)

    def finish(self):
        self.db.execute("COMMIT")
        self.db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        self.db.close()


class PgSink:
    def __init__(self, url):
        self.url = url

    def query(self, sql):
        out = subprocess.run(["psql", "-X", "-q", "-At", "-F", "\t", self.url, "-c", sql],
                             check=True, capture_output=True, text=True).stdout
        return [tuple(line.split("\t")) for line in out.splitlines() if line]

    def rows(self, table, ncols, rows):
        p = subprocess.Popen(["psql", "-X", "-q", self.url, "-c", "COPY %s FROM STDIN" % table],
                             stdin=subprocess.PIPE)
        buf = []
        size = 0
        for r in rows:
            # No value holds a tab, newline or backslash.
            line = "\t".join(str(v) for v in r) + "\n"
            buf.append(line)
            size += len(line)
            if size > 8 * MIB:
                p.stdin.write("".join(buf).encode())
                buf, size = [], 0
        p.stdin.write("".join(buf).encode())
        p.stdin.close()
        if p.wait() != 0:
            sys.exit("COPY %s failed" % table)

    def finish(self):
        subprocess.run(["psql", "-X", "-q", self.url, "-c", "VACUUM ANALYZE"], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--accounts", type=int, required=True)
    ap.add_argument("--events", type=int, required=True)
    ap.add_argument("--bundle-mb", type=int, required=True)
    ap.add_argument("--engine", default="sqlite")
    ap.add_argument("--pg-url", default="")
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    now = int(time.time())
    t0 = time.time()
    sink = SqliteSink(os.path.join(a.data_dir, "sync.sqlite")) if a.engine == "sqlite" \
        else PgSink(a.pg_url)

    admin = sink.query("SELECT id,pass FROM vn_users WHERE role='admin'")[0]
    admin_id, phc = admin[0], admin[1]

    # Accounts: 0 the small client, 1 the 41 MB client, 2 the one with few events; the rest
    # ordinary.
    n = a.accounts
    names = ["client_small", "client_big", "few_events"] + ["user_%05d" % i for i in range(3, n)]
    ids = [new_id(rng) for _ in range(n)]
    created = [now - SPAN_DAYS * DAY - rng.randrange(200 * DAY) for _ in range(n)]
    devices = [[new_id(rng) for _ in range(rng.choice((1, 1, 2, 2, 3)))] for _ in range(n)]
    sink.rows("vn_users", 11, (
        (ids[i], names[i], names[i].lower(), "%s@example.com" % names[i], phc, "user", "active",
         created[i], 1, 1, envelope(rng)) for i in range(n)))

    kinds = ("ime-desktop", "ime-android", "ime-ios")
    sessions = []
    for i in range(n):
        for d, dev in enumerate(devices[i]):
            tok = token_of(i, d)
            sessions.append((new_id(rng), ids[i], dev, "device %d" % d, rng.choice(kinds),
                             hashlib.sha256(tok.encode()).hexdigest(), now - rng.randrange(60 * DAY),
                             now - rng.randrange(3 * DAY), now + 30 * DAY))
    admin_device = new_id(rng)
    admin_token = "scale-admin-token-" + "a" * 32
    sessions.append((new_id(rng), admin_id, admin_device, "", "admin-web",
                     hashlib.sha256(admin_token.encode()).hexdigest(), now, now, now + 30 * DAY))
    sink.rows("vn_sessions", 9, sessions)

    special = BIG_CLIENT["lexicon"] + BIG_CLIENT["skins"] + BIG_CLIENT["config"] + \
        sum(SMALL_CLIENT.values())
    plans = [dict(SMALL_CLIENT), dict(BIG_CLIENT), {"config": 4096}] + \
        plan_bundles(rng, n - 3, a.bundle_mb * 1000 * 1000 - special - 4096)
    bundle_count = 0
    bundle_bytes = 0

    def bundles():
        nonlocal bundle_count, bundle_bytes
        for i in range(n):
            for ns, size in sorted(plans[i].items()):
                bundle_count += 1
                bundle_bytes += size
                yield (ids[i], ns, 1 + rng.randrange(40), bundle_body(size), size,
                       devices[i][0], now - rng.randrange(SPAN_DAYS * DAY))
    sink.rows("vn_bundles", 7, bundles())

    # Events: time-ordered over the last 120 days; accounts weighted by a long tail (a few
    # busy ones, many quiet ones); the few-events account gets exactly FEW_EVENTS.
    n_ev = a.events
    weights = [0.0, 0.0, 0.0] + [1.0 / (k + 10) for k in range(n - 3)]
    rng.shuffle(weights)
    weights[0], weights[1], weights[2] = 1.0 / 200, 1.0 / 100, 0.0
    cum, s = [], 0.0
    for w in weights:
        s += w
        cum.append(s)
    owners = rng.choices(range(n), cum_weights=cum, k=n_ev - FEW_EVENTS)
    owners[0:0] = [2] * FEW_EVENTS
    rng.shuffle(owners)
    start = now - SPAN_DAYS * DAY
    times = sorted(start + rng.randrange(SPAN_DAYS * DAY - 60) for _ in range(n_ev))
    act_cum, s = [], 0.0
    for act in ACTIONS:
        s += act[1]
        act_cum.append(s)
    acts = rng.choices(ACTIONS, cum_weights=act_cum, k=n_ev)
    nss = ("config", "skins", "lexicon")

    def events():
        for k in range(n_ev):
            i = owners[k]
            act, _, status, has_ns = acts[k]
            ip = "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
            if act == "login-failed":
                yield (new_id(rng), times[k], "", "", "login", "", 401, 0, 0, "登录失败", ip)
                continue
            dev = rng.choice(devices[i])
            if has_ns:
                ns = rng.choice(nss)
                size = plans[i].get(ns, 0)
                yield (new_id(rng), times[k], ids[i], dev, act, ns, status,
                       1 + rng.randrange(40), size if act != "delete-bundle" else 0, "", ip)
            else:
                yield (new_id(rng), times[k], ids[i], dev, act, "", status,
                       1 if act == "key-update" else 0, 0, "", ip if act == "login" else "")
    sink.rows("vn_events", 11, events())
    sink.finish()

    meta = {
        "generated": now, "seconds": round(time.time() - t0, 1),
        "accounts": n + 1, "sessions": len(sessions), "bundles": bundle_count,
        "bundle_bytes": bundle_bytes, "events": n_ev,
        "admin_token": admin_token,
        "small": {"id": ids[0], "token": token_of(0, 0)},
        "big": {"id": ids[1], "token": token_of(1, 0)},
        "few_events": {"id": ids[2], "events": FEW_EVENTS},
    }
    with open(os.path.join(a.data_dir, "scale-meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    print(json.dumps({k: meta[k] for k in ("accounts", "sessions", "bundles", "bundle_bytes",
                                            "events", "seconds")}))


if __name__ == "__main__":
    main()
