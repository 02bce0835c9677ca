#!/usr/bin/env python3
"""Hostile loopback clients for bench/hostile.sh: one row per call, one summary line on stdout.

    hostile_client.py ROW --port PORT --pid PID [--tls] [options]

ROW is one of reset, zero-window, idle-h2, partial-headers, h1-nonreader, h1-nofile, shutdown,
unread-bodies, trickle, drain-trickle, flood, reset-log, held, refused-headers, dribble,
download, app-stream (see bench/hostile.sh). HTTP/2 frames
and HPACK blocks are written by hand: every header is a static-table index or a literal without
indexing, so no block changes the decoder's table and the same bytes serve every stream. The
client answers the server's SETTINGS and PING, sends WINDOW_UPDATE only where a row says so,
sends DATA only within the credit the server has given, and only ever connects to 127.0.0.1.
A connection counts as open while the server's side of it is ESTABLISHED or CLOSE_WAIT in
/proc/net/tcp, i.e. the server has not closed it, whatever the client has read.
"""
import argparse
import base64
import collections
import errno
import functools
import glob
import hashlib
import http.client
import json
import os
import resource
import selectors
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 2, 3, 4, 6, 7, 8
FLAG_ACK = FLAG_END_STREAM = 0x1
FLAG_END_HEADERS = 0x4
SETTINGS_ENABLE_PUSH, SETTINGS_INITIAL_WINDOW_SIZE = 0x2, 0x4
CANCEL = 0x8
ERROR_NAMES = {0x0: "NO_ERROR", 0x1: "PROTOCOL_ERROR", 0x2: "INTERNAL_ERROR", 0x3: "FLOW_CONTROL_ERROR",
               0x4: "SETTINGS_TIMEOUT", 0x5: "STREAM_CLOSED", 0x6: "FRAME_SIZE_ERROR",
               0x7: "REFUSED_STREAM", 0x8: "CANCEL", 0x9: "COMPRESSION_ERROR", 0xa: "CONNECT_ERROR",
               0xb: "ENHANCE_YOUR_CALM", 0xc: "INADEQUATE_SECURITY", 0xd: "HTTP_1_1_REQUIRED"}
DEFAULT_WINDOW = 65535
MAX_FRAME = 16384
ZEROS = bytes(MAX_FRAME)
CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def settings_frame(pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def literal(index, value):
    # Literal header field without indexing, name from the static table (4-bit prefix).
    raw = value.encode()
    assert index < 15 + 128 and len(raw) < 127
    return (bytes([index]) if index < 15 else bytes([15, index - 15])) + bytes([len(raw)]) + raw


def hpack_int(value, prefix, high):
    top = (1 << prefix) - 1
    if value < top:
        return bytes([high | value])
    out, value = bytearray([high | top]), value - top
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out) + bytes([value])


def literal_field(index, value):
    # Literal header field without indexing, name from the static table, any length.
    raw = value.encode()
    return hpack_int(index, 4, 0) + hpack_int(len(raw), 7, 0) + raw


def get_block(path, authority, tls, method=b"\x82"):
    # :method GET (2) / POST (3), :scheme http (6) / https (7), :path (4), :authority (1)
    return method + (b"\x87" if tls else b"\x86") + literal(4, path) + literal(1, authority)


def post_block(path, authority, tls):
    return get_block(path, authority, tls, method=b"\x83")


def put_block(path, authority, tls, token, length):
    # authorization (23), content-length (28), content-type (31), if-match (39)
    return (get_block(path, authority, tls, method=literal(2, "PUT"))
            + literal(23, f"Bearer {token}") + literal(28, str(length))
            + literal(31, "application/json") + literal(39, "0"))


@functools.cache
def full_data(stream):
    return frame(DATA, 0, stream, ZEROS)


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, increment.to_bytes(4, "big"))


def h1_get(path, port, close=False):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            + ("Connection: close\r\n" if close else "") + "\r\n").encode()


# --- the server process, from /proc --------------------------------------------------------

def proc_status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def proc_cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError):
        return 0.0


def proc_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def proc_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def server_open(port, client_ports):
    """How many of client_ports the server on port has not closed yet."""
    n = 0
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) != port or fields[3] not in ("01", "08"):
                        continue
                    if int(fields[2].rsplit(":", 1)[1], 16) in client_ports:
                        n += 1
        except OSError:
            pass
    return n


def mb(kib):
    return f"{kib / 1024:.0f} MB"


# --- connections on one epoll loop -----------------------------------------------------------

class Conn:
    """One nonblocking loopback connection: writes `out`, then reads (and answers HTTP/2
    SETTINGS and PING) if `reads`, else never reads again."""

    def __init__(self, net, out, reads=True, h2=False, tls=False, rcvbuf=0, probe=False, last=b"",
                 acks=True, on_frame=None):
        self.net, self.reads, self.h2, self.probe = net, reads, h2, probe
        # False: the server's SETTINGS are never acknowledged.
        self.acks = acks
        # Called with (kind, flags, stream, payload) for every frame: returns bytes to send.
        self.on_frame = on_frame
        # Sent after the ACK of the server's SETTINGS; after it the client answers nothing
        # (an open header block allows no other frame after it).
        self.last, self.mute = last, False
        self.out, self.off = bytearray(out), 0
        self.inbuf = bytearray()
        self.closed = self.failed = self.goaway = False
        self.tls_ctx = net.tls_ctx if tls else None
        self.state = "connecting"
        self.headers = self.data_bytes = self.resets = 0
        self.status = None
        self.flushed_at = self.closed_at = None
        self.goaway_code = self.goaway_at = None
        # Called whenever `out` has drained or credit has come: it may append more to send.
        self.feed = None
        # Flow control of what the client sends: the server's initial stream window, the credit
        # it granted by WINDOW_UPDATE, what was sent.
        self.peer_settings = False
        self.peer_initial = DEFAULT_WINDOW
        self.conn_granted = self.conn_sent = 0
        self.stream_granted = collections.Counter()
        self.stream_sent = collections.Counter()
        self.ended = set()  # streams the server reset or ended
        self.written = 0
        self.hungry = False  # the feed queued more the last time: it may have more yet
        self.events = 0
        self.port = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        err = self.sock.connect_ex(("127.0.0.1", net.port))
        if err not in (0, errno.EINPROGRESS):
            self.fail()
            return
        self.port = self.sock.getsockname()[1]
        net.conns.append(self)
        self.want(selectors.EVENT_WRITE)

    def want(self, events):
        if self.closed or events == self.events:
            return
        sel = self.net.sel
        if self.events == 0:
            sel.register(self.sock, events, self)
        elif events == 0:
            sel.unregister(self.sock)
        else:
            sel.modify(self.sock, events, self)
        self.events = events

    def update(self):
        if self.state == "open":
            self.want((selectors.EVENT_READ if self.reads else 0)
                      | (selectors.EVENT_WRITE if self.off < len(self.out) or self.hungry else 0))

    def fail(self):
        self.failed = True
        self.close()

    def close(self):
        if self.closed:
            return
        self.want(0)
        self.closed = True
        self.closed_at = time.monotonic()
        self.sock.close()

    def send(self, data):
        """Queues data and writes what the socket takes now."""
        if self.closed:
            return
        self.out += data
        try:
            self.write()
            self.update()
        except (ssl.SSLError, OSError):
            self.lost()

    def window(self, stream):
        """How many DATA bytes the server's credit allows on stream now."""
        return min(self.peer_initial + self.stream_granted[stream] - self.stream_sent[stream],
                   DEFAULT_WINDOW + self.conn_granted - self.conn_sent)

    def send_data(self, stream, n):
        self.out += full_data(stream) if n == MAX_FRAME else frame(DATA, 0, stream, ZEROS[:n])
        self.stream_sent[stream] += n
        self.conn_sent += n

    def on_event(self, mask):
        try:
            if self.state == "connecting":
                err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    return self.fail()
                if self.tls_ctx:
                    events = self.events
                    self.want(0)
                    self.sock = self.tls_ctx.wrap_socket(self.sock, server_side=False,
                                                         do_handshake_on_connect=False,
                                                         server_hostname="localhost")
                    self.want(events)
                    self.state = "handshake"
                else:
                    self.state = "open"
            if self.state == "handshake":
                try:
                    self.sock.do_handshake()
                except ssl.SSLWantReadError:
                    return self.want(selectors.EVENT_READ)
                except ssl.SSLWantWriteError:
                    return self.want(selectors.EVENT_WRITE)
                if self.h2 and self.sock.selected_alpn_protocol() != "h2":
                    return self.fail()
                self.state = "open"
                mask = selectors.EVENT_READ | selectors.EVENT_WRITE
            if mask & selectors.EVENT_WRITE:
                self.write()
            if mask & selectors.EVENT_READ and self.reads:
                self.read()
            self.update()
        except (ssl.SSLError, OSError):
            self.lost()

    def lost(self):
        """The socket failed, a write most often (the server closed with our bytes unread, so
        its RST came): what the server sent before, a GOAWAY among it, is still to be read."""
        if self.reads and self.state == "open":
            try:
                self.read()
            except (ssl.SSLError, OSError):
                pass
        self.close()

    def write(self):
        # One helping of the feed per call: a server that reads as fast as the client writes
        # must not keep the client from its other connections and its clock.
        self.hungry = False
        if self.write_out() and self.feed:
            queued = len(self.out)
            self.feed(self)
            self.hungry = len(self.out) > queued
            self.write_out()

    def write_out(self):
        """Writes `out` until the socket takes no more; True once all of it is written."""
        with memoryview(self.out) as view:
            while self.off < len(self.out):
                try:
                    n = self.sock.send(view[self.off:self.off + 65536])
                except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    break
                if n <= 0:
                    break
                self.off += n
                self.written += n
        if self.off < len(self.out):
            return False
        self.out, self.off = bytearray(), 0
        if self.flushed_at is None:
            self.flushed_at = time.monotonic()
        return True

    def read(self):
        while not self.closed:
            try:
                chunk = self.sock.recv(262144)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return
            if not chunk:
                return self.close()
            if self.probe:
                self.inbuf += chunk
                end = self.inbuf.find(b"\r\n\r\n")
                if end >= 0 and self.status is None:
                    self.status = self.inbuf[:end].split(b" ", 2)[1].decode()
                    return self.close()
            elif self.h2:
                self.inbuf += chunk
                self.parse()

    def parse(self):
        buf, pos, answer = self.inbuf, 0, b""
        while len(buf) - pos >= 9:
            length = int.from_bytes(buf[pos:pos + 3], "big")
            if len(buf) - pos < 9 + length:
                break
            kind, flags = buf[pos + 3], buf[pos + 4]
            payload = buf[pos + 9:pos + 9 + length]
            stream = int.from_bytes(buf[pos + 5:pos + 9], "big") & 0x7fffffff
            if self.mute:
                pass
            elif kind == SETTINGS and not flags & FLAG_ACK:
                for i in range(0, length - length % 6, 6):
                    key, value = struct.unpack(">HI", payload[i:i + 6])
                    if key == SETTINGS_INITIAL_WINDOW_SIZE:
                        self.peer_initial = value
                self.peer_settings = True
                if self.acks:
                    answer += frame(SETTINGS, FLAG_ACK, 0) + self.last
                self.mute = bool(self.last)
            elif kind == PING and not flags & FLAG_ACK:
                answer += frame(PING, FLAG_ACK, 0, bytes(payload))
            elif kind == GOAWAY:
                self.goaway = True
                if self.goaway_code is None:
                    self.goaway_code = int.from_bytes(payload[4:8], "big")
                    self.goaway_at = time.monotonic()
            elif kind == WINDOW_UPDATE and length == 4:
                increment = int.from_bytes(payload, "big") & 0x7fffffff
                if stream:
                    self.stream_granted[stream] += increment
                else:
                    self.conn_granted += increment
            elif kind == HEADERS:
                self.headers += 1
            elif kind == DATA:
                self.data_bytes += length
            elif kind == RST_STREAM:
                self.resets += 1
                self.ended.add(stream)
            if kind in (HEADERS, DATA) and flags & FLAG_END_STREAM:
                self.ended.add(stream)
            if self.on_frame and not self.mute:
                answer += self.on_frame(kind, flags, stream, payload)
            pos += 9 + length
        del buf[:pos]
        if answer or self.feed:
            self.out += answer
            self.write()


class Net:
    def __init__(self, args):
        self.port, self.pid = args.port, args.pid
        self.sel = selectors.DefaultSelector()
        self.conns = []
        self.tls_ctx = None
        if args.tls:
            self.tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            self.tls_ctx.check_hostname = False
            self.tls_ctx.verify_mode = ssl.CERT_NONE
            self.tls_ctx.set_alpn_protocols(["h2"])
        self.rss_limit_kib = args.rss_limit_mb * 1024
        self.peak_rss = proc_status_kib(self.pid, "VmRSS")
        self.killed = False
        self.killed_at = None
        self.next_sample = 0.0

    def sample(self):
        now = time.monotonic()
        if now < self.next_sample:
            return
        self.next_sample = now + 0.2
        rss = proc_status_kib(self.pid, "VmRSS")
        self.peak_rss = max(self.peak_rss, rss)
        if rss > self.rss_limit_kib and not self.killed:
            # Past the guard the machine, not the server, is what is measured: stop here.
            os.kill(self.pid, signal.SIGKILL)
            self.killed = True
            self.killed_at = now

    def run(self, deadline, until=lambda: False):
        """Serves every connection until `until()` or the deadline; True if `until()` held."""
        while True:
            self.sample()
            if until():
                return True
            now = time.monotonic()
            if now >= deadline or self.killed:
                return False
            for key, mask in self.sel.select(min(0.05, deadline - now)):
                key.data.on_event(mask)

    def connect_all(self, count, deadline, **conn):
        """Opens count connections, at most 256 connecting at a time; returns them."""
        group = []
        while len(group) < count and time.monotonic() < deadline and not self.killed:
            pending = sum(1 for c in group if c.state in ("connecting", "handshake") and not c.closed)
            for _ in range(min(256 - pending, count - len(group))):
                group.append(Conn(self, **conn))
            self.run(min(deadline, time.monotonic() + 0.01))
        self.run(deadline, lambda: all(c.state == "open" or c.closed for c in group))
        return group

    def open_count(self, group):
        return server_open(self.port, {c.port for c in group if c.port})

    def close_all(self):
        for c in self.conns:
            c.close()
        self.conns = []

    def probe(self, deadline):
        """Time until a GET /healthz on a fresh connection is answered 200: a new connection
        whenever the last one was closed without an answer; None at the deadline."""
        start = time.monotonic()
        while time.monotonic() < deadline and not self.killed:
            p = Conn(self, h1_get("/healthz", self.port, close=True), probe=True)
            self.run(deadline, lambda: p.closed)
            if p.status == "200":
                return time.monotonic() - start
            if not p.closed:
                p.close()
                break
            self.run(min(deadline, time.monotonic() + 0.2))
        return None


def say(line):
    # The load average of the machine when the row started ends every line: other work on the
    # machine shows in the times.
    print(f"{line}; load {say.load} at the start", flush=True)


say.load = "?"


def fmt_wait(seconds, limit):
    return f">{limit:.0f} s" if seconds is None else f"{seconds:.1f} s"


def h2_conn(pairs=()):
    return PREFACE + settings_frame([(SETTINGS_ENABLE_PUSH, 0), *pairs])


def opened(group):
    return sum(1 for c in group if not c.failed)


def rss_after(net, a):
    """Closes every connection, then waits a.after s: the server's RSS then, as text. Whether
    the server gave back what the row took shows here, not in the seconds after closing."""
    net.close_all()
    net.run(time.monotonic() + a.after)
    return f"rss {mb(proc_status_kib(a.pid, 'VmRSS'))} {a.after:.0f} s after closing"


# --- the rows --------------------------------------------------------------------------------

def row_reset(net, a):
    authority = f"127.0.0.1:{a.port}"
    block = get_block("/healthz", authority, a.tls)
    burst = b"".join(frame(HEADERS, FLAG_END_STREAM | FLAG_END_HEADERS, sid, block)
                     + frame(RST_STREAM, 0, sid, CANCEL.to_bytes(4, "big"))
                     for sid in range(1, 2 * a.streams, 2))
    out = h2_conn() + burst
    rss0, cpu0 = proc_status_kib(a.pid, "VmRSS"), proc_cpu_seconds(a.pid)
    t0 = time.monotonic()
    group = net.connect_all(a.conns, t0 + 30, out=out, h2=True, tls=a.tls)
    net.run(t0 + a.limit, lambda: all(c.flushed_at or c.closed for c in group))
    storm_end = time.monotonic()
    bound = storm_end + a.limit
    wait = net.probe(bound)
    # Then until the server's CPU falls idle (under 5 % of a core over a second), same bound.
    idle_at, last_cpu, last_t = None, proc_cpu_seconds(a.pid), time.monotonic()
    while time.monotonic() < bound and not net.killed:
        net.run(time.monotonic() + 1.0)
        cpu, t = proc_cpu_seconds(a.pid), time.monotonic()
        if cpu - last_cpu < 0.05 * (t - last_t):
            idle_at = last_t
            break
        last_cpu, last_t = cpu, t
    cpu = proc_cpu_seconds(a.pid) - cpu0
    hwm = proc_status_kib(a.pid, "VmHWM")
    closed = sum(1 for c in group if c.closed and not c.failed)
    goaway = sum(1 for c in group if c.goaway)
    busy = "killed at the RSS guard" if net.killed else (
        f"idle {idle_at - storm_end:.1f} s after the storm" if idle_at else f"still busy at +{a.limit:.0f} s")
    say(f"reset{' tls' if a.tls else ''} conns={opened(group)} x {a.streams} (HEADERS+RST_STREAM):"
          f" storm {storm_end - t0:.2f} s; rss {mb(rss0)} -> peak {mb(max(net.peak_rss, hwm))};"
          f" fresh /healthz answered {fmt_wait(wait, a.limit)} after the storm;"
          f" server cpu {cpu:.1f} s, {busy}; goaway {goaway}, closed by server {closed}")


def row_zero_window(net, a):
    authority = f"127.0.0.1:{a.port}"
    block = get_block(a.path, authority, a.tls)
    out = (h2_conn([(SETTINGS_INITIAL_WINDOW_SIZE, 0)])
           + b"".join(frame(HEADERS, FLAG_END_STREAM | FLAG_END_HEADERS, sid, block)
                      for sid in range(1, 2 * a.streams, 2)))
    rss0 = proc_status_kib(a.pid, "VmRSS")
    t0 = time.monotonic()
    group = net.connect_all(a.conns, t0 + 30, out=out, h2=True, tls=a.tls)
    net.run(t0 + a.at[0], lambda: False)
    rss1, open1 = proc_status_kib(a.pid, "VmRSS"), net.open_count(group)
    sent = sum(1 for c in group if c.flushed_at)
    net.run(t0 + a.at[1], lambda: False)
    rss2, open2 = proc_status_kib(a.pid, "VmRSS"), net.open_count(group)
    heads = sum(c.headers for c in group)
    hwm, data, goaway = proc_status_kib(a.pid, 'VmHWM'), sum(c.data_bytes for c in group), sum(c.goaway for c in group)
    after = rss_after(net, a)
    say(f"zero-window conns={opened(group)} x {a.streams} streams GET {a.path}, window 0:"
          f" rss {mb(rss0)} -> {mb(rss1)} at {a.at[0]:.0f} s (all sent: {sent}), {mb(rss2)} at {a.at[1]:.0f} s"
          f" (hwm {mb(hwm)}), {after}; open {open1} at {a.at[0]:.0f} s, {open2} at {a.at[1]:.0f} s;"
          f" answer heads {heads}, data {data} B, goaway {goaway}")


def row_idle_h2(net, a):
    authority = f"127.0.0.1:{a.port}"
    t0 = time.monotonic()
    group = net.connect_all(a.conns, t0 + 30, out=h2_conn(), h2=True, tls=a.tls)
    heads = []
    if a.h1_partial:
        heads = net.connect_all(a.h1_partial, t0 + 30, tls=a.tls,
                                out=f"GET /healthz HTTP/1.1\r\nHost: {authority}\r\n".encode())
    counts = []
    for at in a.at:
        net.run(t0 + at, lambda: False)
        counts.append((at, net.open_count(group), net.open_count(heads)))
    h2_part = ", ".join(f"{n} at {at:.0f} s" for at, n, _ in counts)
    h1_part = ", ".join(f"{m} at {at:.0f} s" for at, _, m in counts)
    goaway, hwm = sum(c.goaway for c in group), proc_status_kib(a.pid, "VmHWM")
    after = rss_after(net, a)
    say(f"idle-h2{' tls' if a.tls else ''} conns={opened(group)} (preface+SETTINGS, then nothing):"
          f" open {h2_part}; goaway {goaway}; hwm {mb(hwm)}, {after}"
          + (f"; beside them {opened(heads)} HTTP/1.1 partial heads: open {h1_part}" if heads else ""))


def row_partial_headers(net, a):
    authority = f"127.0.0.1:{a.port}"
    last = frame(HEADERS, FLAG_END_STREAM, 1, get_block("/healthz", authority, a.tls))
    t0 = time.monotonic()
    group = net.connect_all(a.conns, t0 + 30, out=h2_conn(), h2=True, tls=a.tls, last=last)
    counts = []
    for at in a.at:
        net.run(t0 + at, lambda: False)
        counts.append(f"{net.open_count(group)} at {at:.0f} s")
    say(f"partial-headers{' tls' if a.tls else ''} conns={opened(group)} (HEADERS without END_HEADERS,"
          f" then nothing; blocks sent {sum(c.mute for c in group)}): open {', '.join(counts)};"
          f" goaway {sum(c.goaway for c in group)}")


def nonreaders(net, a, count, deadline):
    # A small receive buffer keeps the client's own kernel memory modest; the server's send
    # buffer and its answers still fill.
    out = h1_get(a.path, a.port) * a.requests
    return net.connect_all(count, deadline, out=out, reads=False, tls=a.tls, rcvbuf=65536)


def row_h1_nonreader(net, a):
    t0 = time.monotonic()
    group = nonreaders(net, a, a.conns, t0 + 30)
    counts = []
    for at in a.at:
        net.run(t0 + at, lambda: False)
        counts.append(f"{net.open_count(group)} at {at:.0f} s")
    say(f"h1-nonreader conns={opened(group)} pipelining {a.requests} x GET {a.path}, never reading:"
          f" open {', '.join(counts)}; server fds {proc_fds(a.pid)}")


def row_h1_nofile(net, a):
    try:
        with open(f"/proc/{a.pid}/limits") as f:
            limit = next(line.split()[3] for line in f if line.startswith("Max open files"))
    except (OSError, StopIteration):
        limit = "?"
    cpu0 = proc_cpu_seconds(a.pid)
    t0 = time.monotonic()
    group = nonreaders(net, a, a.conns, t0 + 20)
    net.run(t0 + a.settle, lambda: False)
    held = net.open_count(group)
    fds = proc_fds(a.pid)
    start = time.monotonic()
    wait = net.probe(start + a.limit)
    say(f"h1-nofile server nofile soft={limit}, conns={opened(group)} pipelining GET {a.path}, never reading:"
          f" open {held} (accepted or in the backlog; server fds {fds}); fresh /healthz answered {fmt_wait(wait, a.limit)};"
          f" server cpu {proc_cpu_seconds(a.pid) - cpu0:.1f} s in {time.monotonic() - t0:.0f} s")


def row_shutdown(net, a):
    t0 = time.monotonic()
    group = nonreaders(net, a, a.conns, t0 + 10)
    net.run(t0 + a.settle, lambda: False)
    held = net.open_count(group)
    os.kill(a.pid, signal.SIGINT)
    sig = time.monotonic()
    exited = net.run(sig + a.limit, lambda: not proc_alive(a.pid))
    took = time.monotonic() - sig
    say(f"shutdown with {opened(group)} non-reader(s) of GET {a.path} ({held} held at SIGINT):"
          + (f" the server exited {took:.1f} s after SIGINT" if exited
             else f" the server still runs {a.limit:.0f} s after SIGINT (then killed)")
          + f"; client connection open {net.open_count(group) if exited else held}")


# --- request bodies nobody reads, trickled credit, frames that do no work ----------------------

class Bodies:
    """A connection's feed: `size` bytes of DATA on each of `streams`, never END_STREAM, never
    beyond the credit the server has given; `moved` is when it last queued any."""

    def __init__(self, streams, size):
        self.left = dict.fromkeys(streams, size)
        self.moved = time.monotonic()

    def __call__(self, c):
        if not c.peer_settings:
            return
        queued = False
        while len(c.out) - c.off < 262144:
            progress = False
            for stream, left in self.left.items():
                n = 0 if stream in c.ended else min(left, MAX_FRAME, c.window(stream))
                if n > 0:
                    c.send_data(stream, n)
                    self.left[stream] = left - n
                    progress = True
            if not progress:
                break
            queued = True
        if queued:
            self.moved = time.monotonic()

    def done(self, c):
        return all(left == 0 or stream in c.ended for stream, left in self.left.items())


def body_streams(a):
    return range(1, 2 * a.streams, 2)


def body_senders(net, a, count, deadline):
    """count connections with SETTINGS_INITIAL_WINDOW_SIZE 0 (no answer DATA can come), each
    with a.streams GET a.path streams without END_STREAM and a.body_mib MiB of DATA on each."""
    block = get_block(a.path, f"127.0.0.1:{a.port}", a.tls)
    out = (h2_conn([(SETTINGS_INITIAL_WINDOW_SIZE, 0)])
           + b"".join(frame(HEADERS, FLAG_END_HEADERS, sid, block) for sid in body_streams(a)))
    group = net.connect_all(count, deadline, out=out, h2=True, tls=a.tls)
    for c in group:
        c.feed = Bodies(body_streams(a), a.body_mib * MIB)
        c.send(b"")
    return group


def bodies_settled(group, stall):
    """True once every connection is closed, has sent all, or has queued nothing for stall s."""
    def settled():
        now = time.monotonic()
        return all(c.closed or c.feed.done(c) or now - c.feed.moved > stall for c in group)
    return settled


def body_sent(group):
    # What was written, not what waits in the client's buffer (frame headers aside).
    return sum(max(0, c.conn_sent - (len(c.out) - c.off)) for c in group if c.conn_sent)


def credit_text(group):
    conn = sum(c.conn_granted for c in group) / len(group) / MIB if group else 0
    streams = sum(sum(c.stream_granted.values()) for c in group) / len(group) / MIB if group else 0
    initial = {c.peer_initial for c in group if c.peer_settings}
    return (f"server stream window {'/'.join(str(w) for w in sorted(initial)) or '?'} B,"
            f" WINDOW_UPDATE credit per conn: connection {conn:.2f} MiB, streams {streams:.2f} MiB")


class Trickler:
    """Every `every` seconds a 1-byte WINDOW_UPDATE on each stream the server has not ended."""

    def __init__(self, group, streams, every, start):
        self.group, self.streams, self.every = group, streams, every
        self.next = start + every

    def tick(self):
        for c in self.group:
            c.send(b"".join(window_update(s, 1) for s in self.streams if s not in c.ended))
        self.next += self.every


def run_trickling(net, trickler, deadline, until=lambda: False):
    """net.run with the trickle going; True if `until()` held before the deadline."""
    while True:
        if net.run(min(deadline, trickler.next), until):
            return True
        if time.monotonic() >= deadline or net.killed:
            return False
        trickler.tick()


def row_unread_bodies(net, a):
    rss0 = proc_status_kib(a.pid, "VmRSS")
    t0 = time.monotonic()
    group = body_senders(net, a, a.conns, t0 + 30)
    net.run(t0 + a.limit, bodies_settled(group, a.stall))
    took = (net.killed_at or max((c.feed.moved for c in group), default=t0)) - t0
    rss1, open1 = proc_status_kib(a.pid, "VmRSS"), net.open_count(group)
    peak = max(net.peak_rss, proc_status_kib(a.pid, "VmHWM"))
    sent, done = body_sent(group), sum(1 for c in group if c.feed.done(c))
    goaway, resets = sum(c.goaway for c in group), sum(c.resets for c in group)
    credit = credit_text(group)
    net.close_all()
    net.run(time.monotonic() + 3, lambda: False)
    rss2 = proc_status_kib(a.pid, "VmRSS")
    after = rss_after(net, a) if not net.killed else ""
    total = len(group) * a.streams * a.body_mib
    memory = (f"server killed at the RSS guard (>{a.rss_limit_mb} MB) after {took:.1f} s, peak {mb(peak)}"
              if net.killed else
              f"rss {mb(rss0)} -> peak {mb(peak)}, {mb(rss1)} with them open ({open1} open),"
              f" {mb(rss2)} 3 s after closing, {after}")
    say(f"unread-bodies conns={opened(group)} x {a.streams} GET {a.path} without END_STREAM, window 0,"
        f" {a.body_mib} MiB DATA each: sent {sent / MIB:.0f} of {total} MiB in {took:.1f} s"
        f" (all sent on {done}); {memory}; {credit}; goaway {goaway}, rst_stream {resets}")


def row_trickle(net, a):
    rss0 = proc_status_kib(a.pid, "VmRSS")
    t0 = time.monotonic()
    group = body_senders(net, a, a.conns, t0 + 30)
    trickler = Trickler(group, body_streams(a), a.trickle_every, t0)
    run_trickling(net, trickler, t0 + a.limit, bodies_settled(group, a.stall))
    sent = body_sent(group)
    counts = []
    for at in a.at:
        run_trickling(net, trickler, t0 + at)
        counts.append(f"rss {mb(proc_status_kib(a.pid, 'VmRSS'))}, open {net.open_count(group)} at {at:.0f} s")
    say(f"trickle conns={opened(group)} x {a.streams} GET {a.path} without END_STREAM, window 0,"
        f" {a.body_mib} MiB DATA each (sent {sent / MIB:.0f} MiB), then a 1-byte WINDOW_UPDATE per stream"
        f" every {a.trickle_every:.0f} s: rss {mb(rss0)} at the start, {'; '.join(counts)}"
        f" (hwm {mb(proc_status_kib(a.pid, 'VmHWM'))}); answer data {sum(c.data_bytes for c in group)} B,"
        f" goaway {sum(c.goaway for c in group)}, rst_stream {sum(c.resets for c in group)}")


def listener_closed(port):
    with socket.socket() as s:
        s.settimeout(1.0)
        return s.connect_ex(("127.0.0.1", port)) != 0


def row_drain_trickle(net, a):
    t0 = time.monotonic()
    group = body_senders(net, a, 1, t0 + 10)
    trickler = Trickler(group, body_streams(a), a.trickle_every, t0)
    run_trickling(net, trickler, t0 + a.limit, bodies_settled(group, a.stall))
    run_trickling(net, trickler, time.monotonic() + a.settle)
    held = net.open_count(group)
    os.kill(a.pid, signal.SIGINT)
    sig = time.monotonic()
    gone = lambda: not proc_alive(a.pid)  # noqa: E731
    exited = run_trickling(net, trickler, sig + 1, gone)
    listener = "gone with the server" if exited else (
        "closed" if listener_closed(a.port) else "still accepting")
    exited = exited or run_trickling(net, trickler, sig + a.limit, gone)
    took = time.monotonic() - sig
    say(f"drain-trickle 1 conn x {a.streams} GET {a.path}, window 0, {body_sent(group) / MIB:.0f} MiB DATA sent,"
        f" a 1-byte WINDOW_UPDATE per stream every {a.trickle_every:.0f} s ({held} held at SIGINT):"
        f" listener {listener} 1 s after SIGINT;"
        + (f" the server exited {took:.1f} s after SIGINT" if exited
           else f" the server still runs {a.limit:.0f} s after SIGINT (then killed)")
        + f"; answer data {sum(c.data_bytes for c in group)} B")


FLOOD_FRAMES = {
    "empty-data": lambda stream: frame(DATA, 0, stream),
    "window-update": lambda stream: window_update(0, 1),
    "priority": lambda stream: frame(PRIORITY, 0, stream, struct.pack(">IB", 0, 15)),
}
FLOOD_BURST = 4096


class Flood:
    """A connection's feed: a POST stream without END_STREAM every `every` seconds, and between
    them `kind` frames (on the newest stream, or the connection) as fast as the server reads."""

    def __init__(self, kind, block, every):
        self.kind, self.block, self.every = kind, block, every
        self.stream, self.next_stream, self.burst = -1, 0.0, b""
        self.frames = 0

    def __call__(self, c):
        now = time.monotonic()
        if now >= self.next_stream:
            self.stream += 2
            self.next_stream = now + self.every
            c.out += frame(HEADERS, FLAG_END_HEADERS, self.stream, self.block)
            self.burst = FLOOD_FRAMES[self.kind](self.stream) * FLOOD_BURST
        # The connection window may not pass 2^31 - 1.
        if self.kind == "window-update" and DEFAULT_WINDOW + self.frames + FLOOD_BURST >= 2 ** 31:
            return
        c.out += self.burst
        self.frames += FLOOD_BURST


def healthz_watch(port, seconds, period=0.2):
    """Forks a child that asks GET /healthz on a fresh connection every `period` s for `seconds`;
    returns a function that waits for it and gives (worst seconds, answered 200, not). Fork it
    before any other connection: the child holds copies of the parent's descriptors."""
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(r)
        worst, answered, failed = 0.0, 0, 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            start = time.monotonic()
            ok = False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=max(0.5, end - start)) as s:
                    s.sendall(h1_get("/healthz", port, close=True))
                    head = b""
                    while b"\r\n\r\n" not in head:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        head += chunk
                    ok = head.startswith(b"HTTP/1.1 200 ")
            except OSError:
                pass
            took = time.monotonic() - start
            worst = max(worst, took)
            answered, failed = answered + ok, failed + (not ok)
            time.sleep(max(0.0, period - took))
        os.write(w, f"{worst} {answered} {failed}".encode())
        os._exit(0)
    os.close(w)

    def result():
        os.waitpid(child, 0)
        with os.fdopen(r) as f:
            worst, answered, failed = f.read().split()
        return float(worst), int(answered), int(failed)
    return result


def goaway_text(c, t0, kept=None):
    """How the server ended connection c, in seconds from t0."""
    if c.goaway_code is not None:
        return (f"server sent GOAWAY {ERROR_NAMES.get(c.goaway_code, hex(c.goaway_code))} after"
                f" {c.goaway_at - t0:.1f} s" + (f", closed after {c.closed_at - t0:.1f} s" if c.closed else ", did not close"))
    if c.closed:
        return f"server closed it after {c.closed_at - t0:.1f} s without GOAWAY"
    return "server kept it open" + (f" ({kept:.0f} s)" if kept else "")


def row_flood(net, a):
    watch = healthz_watch(a.port, a.seconds)
    cpu0 = proc_cpu_seconds(a.pid)
    t0 = time.monotonic()
    group = net.connect_all(1, t0 + 10, out=h2_conn(), h2=True, tls=a.tls)
    flood = Flood(a.kind, post_block(a.path, f"127.0.0.1:{a.port}", a.tls), a.stream_every)
    for c in group:
        c.feed = flood
        c.send(b"")
    net.run(t0 + a.seconds, lambda: False)
    cpu = proc_cpu_seconds(a.pid) - cpu0
    worst, answered, failed = watch()
    c = group[0]
    say(f"flood {a.kind} (1 conn, a POST {a.path} stream without END_STREAM every {a.stream_every:.0f} s,"
        f" {a.kind} frames between them without pause): {c.written / MIB:.1f} MiB written, {flood.stream // 2 + 1} streams;"
        f" {goaway_text(c, t0, a.seconds)}; server cpu {cpu:.1f} s in {a.seconds:.0f} s;"
        f" /healthz on fresh connections meanwhile worst {worst * 1000:.0f} ms ({answered} answered, {failed} not)")


class Held:
    """A connection's feed: `streams` requests kept open, each sending as much of `body` bytes
    as the server's credit allows and never END_STREAM; a stream the server ends (answered or
    reset) is replaced by a new one, the header blocks taken in turn."""

    def __init__(self, blocks, streams, body):
        self.blocks, self.streams, self.body = blocks, streams, body
        self.left = {}  # open stream -> body bytes still to send
        self.next_stream = 1
        self.opened = 0

    def __call__(self, c):
        if not c.peer_settings:
            return
        for stream in [s for s in self.left if s in c.ended]:
            del self.left[stream]
        while len(self.left) < self.streams and self.next_stream < 2 ** 31:
            c.out += frame(HEADERS, FLAG_END_HEADERS, self.next_stream, self.blocks[self.opened % len(self.blocks)])
            self.left[self.next_stream] = self.body
            self.next_stream += 2
            self.opened += 1
        if len(c.out) - c.off >= 262144:
            return
        for stream, left in self.left.items():
            while left > 0:
                n = min(left, MAX_FRAME, c.window(stream))
                if n <= 0:
                    break
                c.send_data(stream, n)
                left -= n
            self.left[stream] = left


def register(port, name):
    """A session token of a new account (registration is on)."""
    import urllib.request
    body = json.dumps({"name": name, "password": "correct horse battery"}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/auth/register", data=body,
                                     headers={"Content-Type": "application/json"}, method="POST")
    # Straight to the server, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=30) as answer:
        return json.loads(answer.read())["session_token"]


def row_held(net, a):
    authority = f"127.0.0.1:{a.port}"
    path = "/api/v1/sync/bundles/lexicon"
    # The declared length is one byte more than is ever sent: no upload ends.
    length = a.body_kib * 1024 + 1
    blocks = {
        "healthz": [get_block("/healthz", authority, a.tls)],
        "bogus": [put_block(path, authority, a.tls, "b" * 43, length)],
        "mix": [get_block("/healthz", authority, a.tls), put_block(path, authority, a.tls, "b" * 43, length)],
    }
    if a.kind == "auth":
        blocks["auth"] = [put_block(path, authority, a.tls, register(a.port, "bench"), length)]
    rss0 = proc_status_kib(a.pid, "VmRSS")
    watch = healthz_watch(a.port, a.seconds)
    cpu0 = proc_cpu_seconds(a.pid)
    t0 = time.monotonic()
    group = net.connect_all(a.conns, t0 + 30, out=h2_conn(), h2=True, tls=a.tls)
    feeds = []
    for c in group:
        c.feed = Held(blocks[a.kind], a.streams, a.body_kib * 1024)
        feeds.append(c.feed)
        c.send(b"")
    net.run(t0 + a.seconds, lambda: False)
    rss1 = proc_status_kib(a.pid, "VmRSS")
    peak = max(net.peak_rss, proc_status_kib(a.pid, "VmHWM"))
    cpu = proc_cpu_seconds(a.pid) - cpu0
    worst, answered, failed = watch()
    opened_streams = sum(f.opened for f in feeds)
    ended = sum(len(c.ended) for c in group)
    goaway, closed = sum(c.goaway for c in group), sum(1 for c in group if c.closed and not c.failed)
    sent = sum(c.conn_sent for c in group)
    open1 = net.open_count(group)
    net.close_all()
    if not net.killed:
        net.run(time.monotonic() + a.after, lambda: False)
    rss2 = proc_status_kib(a.pid, "VmRSS")
    memory = (f"server killed at the RSS guard (>{a.rss_limit_mb} MB), peak {mb(peak)}" if net.killed else
              f"rss {mb(rss0)} -> peak {mb(peak)}, {mb(rss1)} at the end ({open1} open), {mb(rss2)} {a.after:.0f} s after")
    say(f"held {a.kind} conns={opened(group)} x {a.streams} streams refilled, up to {a.body_kib} KiB DATA each"
        f" within credit, {a.seconds:.0f} s: {memory}; streams {opened_streams} opened, {ended} ended by the server,"
        f" {sent / MIB:.0f} MiB DATA sent; goaway {goaway}, closed by server {closed}; server cpu {cpu:.1f} s;"
        f" fresh /healthz worst {worst * 1000:.0f} ms ({answered} answered, {failed} not)")


def request_events(log_dir):
    """The request log's INFO "http" events in the server's log files, oldest first."""
    events = []
    for path in sorted(glob.glob(os.path.join(log_dir, "*.jsonl"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                fields = event.get("fields", {})
                if event.get("level") == "INFO" and fields.get("message") == "http":
                    events.append(fields)
    return events


def row_reset_log(net, a):
    before = len(request_events(a.log_dir))
    block = get_block("/healthz", f"127.0.0.1:{a.port}", a.tls)
    burst = b"".join(frame(HEADERS, FLAG_END_STREAM | FLAG_END_HEADERS, sid, block)
                     + frame(RST_STREAM, 0, sid, CANCEL.to_bytes(4, "big"))
                     for sid in range(1, 2 * a.streams, 2))
    t0 = time.monotonic()
    group = net.connect_all(1, t0 + 10, out=h2_conn() + burst, h2=True, tls=a.tls)
    net.run(t0 + a.limit, lambda: all(c.flushed_at or c.closed for c in group))
    # Then until no event has been added for two seconds, within the bound.
    bound, count, changed = time.monotonic() + a.limit, before, time.monotonic()
    while time.monotonic() < bound:
        net.run(time.monotonic() + 0.5)
        n = len(request_events(a.log_dir))
        if n != count:
            count, changed = n, time.monotonic()
        elif time.monotonic() - changed >= 2.0:
            break
    events = request_events(a.log_dir)[before:]
    statuses = collections.Counter(str(e.get("status")) for e in events)
    paths = collections.Counter(e.get("path") for e in events)
    say(f"reset-log 1 conn x {a.streams} (HEADERS GET /healthz + RST_STREAM CANCEL): {len(events)} INFO"
        f" request log events, status {', '.join(f'{s} x{n}' for s, n in sorted(statuses.items())) or '-'}"
        f" (paths {', '.join(f'{p} x{n}' for p, n in sorted(paths.items())) or '-'});"
        f" answer heads {sum(c.headers for c in group)}; {goaway_text(group[0], t0)}")


class RefusedHeaders:
    """A connection's feed: `opened` POST streams without END_STREAM (their handlers wait for a
    body), then HEADERS GET /healthz with END_STREAM on new streams, past the stream limit, as
    fast as the server reads."""

    def __init__(self, post, get, opened):
        self.post, self.get, self.opened = post, get, opened
        self.stream, self.sent = -1, 0

    def __call__(self, c):
        if self.stream < 0:
            c.out += b"".join(frame(HEADERS, FLAG_END_HEADERS, sid, self.post)
                              for sid in range(1, 2 * self.opened, 2))
            self.stream = 2 * self.opened + 1
        burst = bytearray()
        for _ in range(FLOOD_BURST // 8):
            burst += frame(HEADERS, FLAG_END_HEADERS | FLAG_END_STREAM, self.stream, self.get)
            self.stream += 2
            if self.stream >= 2 ** 31:
                break
        self.sent += FLOOD_BURST // 8
        c.out += burst


def row_refused_headers(net, a):
    authority = f"127.0.0.1:{a.port}"
    cpu0 = proc_cpu_seconds(a.pid)
    t0 = time.monotonic()
    # The server's SETTINGS unacknowledged: nghttp2 refuses past the limit (REFUSED_STREAM)
    # rather than ending the connection for a protocol error.
    group = net.connect_all(1, t0 + 10, out=h2_conn(), h2=True, tls=a.tls, acks=False)
    feed = RefusedHeaders(post_block(a.path, authority, a.tls), get_block("/healthz", authority, a.tls),
                          a.streams)
    for c in group:
        c.feed = feed
        c.send(b"")
    net.run(t0 + a.seconds, lambda: all(c.closed for c in group))
    cpu = proc_cpu_seconds(a.pid) - cpu0
    c = group[0]
    say(f"refused-headers (1 conn, SETTINGS not acknowledged, {a.streams} POST {a.path} streams without"
        f" END_STREAM, then HEADERS GET /healthz on new streams without pause): {c.written / MIB:.1f} MiB"
        f" written, {feed.sent} HEADERS queued, {c.resets} refused (RST_STREAM), {c.headers} answered;"
        f" {goaway_text(c, t0, a.seconds)}; server cpu {cpu:.1f} s")


def row_dribble(net, a):
    """Credit given back a byte at a time, as fast as the server sends: DATA a byte a frame."""
    authority = f"127.0.0.1:{a.port}"
    block = get_block(a.path, authority, a.tls)
    out = (h2_conn([(SETTINGS_INITIAL_WINDOW_SIZE, 0)])
           + b"".join(frame(HEADERS, FLAG_END_STREAM | FLAG_END_HEADERS, sid, block) + window_update(sid, 1)
                      for sid in range(1, 2 * a.streams, 2)))
    frames = collections.Counter()

    def dribble(kind, flags, stream, payload):
        if kind != DATA or not payload or flags & FLAG_END_STREAM:
            return b""
        frames[len(payload)] += 1
        return window_update(stream, 1) + window_update(0, 1)

    cpu0 = proc_cpu_seconds(a.pid)
    t0 = time.monotonic()
    group = net.connect_all(1, t0 + 10, out=out, h2=True, tls=a.tls, on_frame=dribble)
    net.run(t0 + a.seconds, lambda: all(c.closed for c in group))
    cpu = proc_cpu_seconds(a.pid) - cpu0
    c = group[0]
    sizes = ", ".join(f"{n} x {size} B" for size, n in sorted(frames.items())[:3])
    say(f"dribble (1 conn, window 0, {a.streams} GET {a.path}, a 1-byte WINDOW_UPDATE on the stream and the"
        f" connection for every DATA frame): {sum(frames.values())} DATA frames ({sizes or '-'}),"
        f" {c.written / MIB:.2f} MiB written; {goaway_text(c, t0, a.seconds)}; server cpu {cpu:.1f} s")


def bench_account(a):
    """Registers an account, stores its key envelope and a `lexicon` bundle of a.bundle_mib MiB
    of random bytes; returns the session token and the size of the bundle's answer."""
    conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=a.limit)

    def call(method, path, body=None, headers=()):
        conn.request(method, path, body=body, headers=dict(headers))
        reply = conn.getresponse()
        data = reply.read()
        if reply.status != 200:
            raise SystemExit(f"{method} {path}: {reply.status} {data[:200]!r}")
        return data

    name = f"bench{os.getpid()}"
    token = json.loads(call("POST", "/api/v1/auth/register",
                            json.dumps({"name": name, "password": "bench password"}),
                            {"content-type": "application/json"}))["session_token"]
    auth = {"authorization": f"Bearer {token}"}
    call("PUT", "/api/v1/sync/key-envelope",
         '{"kdf":{"name":"argon2id"},"nonce":"AAAAAAAAAAAAAAAA",'
         '"wrapped_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}',
         {**auth, "if-match": "0", "content-type": "application/json"})
    plain = os.urandom(a.bundle_mib * MIB)
    body = json.dumps({"ciphertext": base64.b64encode(plain).decode(), "format_version": 1,
                       "nonce": base64.b64encode(os.urandom(12)).decode(),
                       "sha256": hashlib.sha256(plain).hexdigest()}, separators=(",", ":"))
    call("PUT", "/api/v1/sync/bundles/lexicon", body,
         {**auth, "if-match": "0", "content-type": "application/json"})
    size = len(call("GET", "/api/v1/sync/bundles/lexicon", headers=auth))
    conn.close()
    return token, size


def download_h2(a, token, size):
    """One connection, the bundle asked for again and again, one at a time, credit given back
    per a.step bytes read (0: per DATA frame). Returns (answers, complete, bytes, goaway, resets)."""
    block = (b"\x82\x86" + literal(4, "/api/v1/sync/bundles/lexicon")
             + literal(1, f"127.0.0.1:{a.port}") + literal_field(23, f"Bearer {token}"))
    sock = socket.create_connection(("127.0.0.1", a.port), timeout=a.limit)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(h2_conn())
    stream, got, owed = 1, 0, 0
    answers = complete = received = resets = 0
    goaway = None
    target = int(a.gb * 1e9)
    deadline = time.monotonic() + 3 * a.limit
    sock.sendall(frame(HEADERS, FLAG_END_HEADERS | FLAG_END_STREAM, stream, block))
    buf = bytearray()
    while time.monotonic() < deadline:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        buf += chunk
        pos, out = 0, bytearray()
        view = memoryview(buf)
        while len(buf) - pos >= 9:
            length = int.from_bytes(view[pos:pos + 3], "big")
            if len(buf) - pos < 9 + length:
                break
            kind, flags = buf[pos + 3], buf[pos + 4]
            sid = int.from_bytes(view[pos + 5:pos + 9], "big") & 0x7FFFFFFF
            if kind == SETTINGS and not flags & FLAG_ACK:
                out += frame(SETTINGS, FLAG_ACK, 0)
            elif kind == PING and not flags & FLAG_ACK:
                out += frame(PING, FLAG_ACK, 0, bytes(view[pos + 9:pos + 17]))
            elif kind == GOAWAY:
                goaway = int.from_bytes(view[pos + 13:pos + 17], "big")
            elif kind == RST_STREAM:
                resets += 1
            elif kind == DATA:
                got += length
                received += length
                owed += length
                step = a.step or owed
                while owed >= step > 0:
                    out += window_update(sid, step) + window_update(0, step)
                    owed -= step
                if flags & FLAG_END_STREAM:
                    answers += 1
                    complete += got == size
                    got = 0
                    if received < target and goaway is None:
                        stream += 2
                        out += frame(HEADERS, FLAG_END_HEADERS | FLAG_END_STREAM, stream, block)
            pos += 9 + length
        view.release()
        del buf[:pos]
        if out:
            sock.sendall(out)
        if goaway is not None or (received >= target and got == 0):
            break
    sock.close()
    return answers, complete, received, goaway, resets


def row_download(net, a):
    token, size = bench_account(a)
    cpu0 = proc_cpu_seconds(a.pid)
    t0 = time.monotonic()
    if a.h2load:
        window, conn_window = a.h2load
        count = max(1, -(-int(a.gb * 1e9) // size))
        run = subprocess.run(["h2load", "-n", str(count), "-c", "1", "-m", "1", "-w", str(window),
                              "-W", str(conn_window), "-H", f"authorization: Bearer {token}",
                              f"http://127.0.0.1:{a.port}/api/v1/sync/bundles/lexicon"],
                             capture_output=True, text=True, timeout=3 * a.limit)
        took = time.monotonic() - t0
        lines = [line.strip() for line in run.stdout.splitlines()
                 if line.startswith(("requests:", "status codes:", "traffic:"))]
        what = f"h2load -w {window} -W {conn_window} -n {count}"
        result = "; ".join(lines) or run.stderr.strip()[-200:]
    else:
        answers, complete, received, goaway, resets = download_h2(a, token, size)
        took = time.monotonic() - t0
        what = f"credit per {a.step} B read" if a.step else "a WINDOW_UPDATE per DATA frame"
        result = (f"{received / 1e9:.2f} GB, {answers} answers ({complete} complete), rst_stream {resets}, "
                  + (f"GOAWAY {ERROR_NAMES.get(goaway, hex(goaway))}" if goaway is not None else "no GOAWAY"))
    say(f"download {what} (1 conn, a {a.bundle_mib} MiB lexicon bundle, {size / 1e6:.0f} MB answers, asked"
        f" again and again to {a.gb:.1f} GB): {result}; {took:.1f} s, server cpu"
        f" {proc_cpu_seconds(a.pid) - cpu0:.1f} s")


def row_app_stream(net, a):
    """h2load's connections asking for a.path without pause for a.seconds, then closed."""
    rss0 = proc_status_kib(a.pid, "VmRSS")
    scheme = "https" if a.tls else "http"
    cmd = ["h2load", "-c", str(a.conns), "-m", str(a.streams), "-t", str(min(4, a.conns, os.cpu_count())),
           "-D", f"{a.seconds:.0f}", f"{scheme}://127.0.0.1:{a.port}{a.path}"]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=a.seconds + a.limit).stdout
    except subprocess.TimeoutExpired:
        out = ""
    requests = next((line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("requests:")),
                    "h2load gave no summary")
    hwm, rss1 = proc_status_kib(a.pid, "VmHWM"), proc_status_kib(a.pid, "VmRSS")
    after = rss_after(net, a)
    say(f"app-stream h2load -c {a.conns} -m {a.streams} GET {a.path} for {a.seconds:.0f} s ({requests}):"
        f" rss {mb(rss0)} -> peak {mb(hwm)}, {mb(rss1)} at the end, {after}")


ROWS = {"reset": row_reset, "zero-window": row_zero_window, "idle-h2": row_idle_h2,
        "partial-headers": row_partial_headers, "h1-nonreader": row_h1_nonreader,
        "h1-nofile": row_h1_nofile, "shutdown": row_shutdown, "unread-bodies": row_unread_bodies,
        "trickle": row_trickle, "drain-trickle": row_drain_trickle, "flood": row_flood,
        "reset-log": row_reset_log, "held": row_held, "refused-headers": row_refused_headers,
        "dribble": row_dribble, "download": row_download, "app-stream": row_app_stream}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("row", choices=ROWS)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--conns", type=int, default=1)
    p.add_argument("--streams", type=int, default=128)
    p.add_argument("--requests", type=int, default=1000, help="pipelined HTTP/1.1 requests per connection")
    p.add_argument("--path", default="/app.js")
    p.add_argument("--h1-partial", type=int, default=0)
    p.add_argument("--at", type=lambda s: [float(x) for x in s.split(",")], default=[35.0, 82.0],
                   help="seconds after the start at which open connections are counted")
    p.add_argument("--limit", type=float, default=120.0, help="bound of every wait, seconds")
    p.add_argument("--settle", type=float, default=5.0, help="seconds before the probe or the signal")
    p.add_argument("--rss-limit-mb", type=int, default=12000,
                   help="the server is killed past this resident size")
    p.add_argument("--body-mib", type=int, default=16, help="DATA per stream of unread-bodies and trickle")
    p.add_argument("--stall", type=float, default=3.0,
                   help="seconds without new credit after which a body sender gives up")
    p.add_argument("--trickle-every", type=float, default=20.0,
                   help="seconds between the 1-byte WINDOW_UPDATEs")
    p.add_argument("--kind", default="empty-data",
                   help="frames of the flood row (empty-data, window-update, priority); requests of the"
                        " held row (healthz, bogus, mix, auth)")
    p.add_argument("--body-kib", type=int, default=64, help="DATA per stream of the held row")
    p.add_argument("--after", type=float, default=60.0,
                   help="seconds after closing at which the server's RSS is read (zero-window, idle-h2,"
                        " unread-bodies, app-stream, held)")
    p.add_argument("--seconds", type=float, default=45.0, help="length of the flood, held and app-stream rows")
    p.add_argument("--stream-every", type=float, default=5.0, help="seconds between the flood's new streams")
    p.add_argument("--log-dir", help="the server's log folder (reset-log)")
    p.add_argument("--bundle-mib", type=int, default=40, help="the lexicon bundle of the download row")
    p.add_argument("--gb", type=float, default=15.0, help="answer bytes the download row asks for, GB")
    p.add_argument("--step", type=int, default=0,
                   help="download: credit given back per this many bytes read (0: per DATA frame)")
    p.add_argument("--h2load", type=lambda s: [int(x) for x in s.split(",")],
                   help="download with h2load -w W -W CW instead (W,CW)")
    a = p.parse_args()
    need = a.conns + a.h1_partial + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
    net = Net(a)
    with open("/proc/loadavg") as f:
        say.load = f.read().split()[0]
    try:
        ROWS[a.row](net, a)
    finally:
        net.close_all()
    sys.stdout.flush()


if __name__ == "__main__":
    main()
