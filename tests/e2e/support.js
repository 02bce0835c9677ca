// Shared pieces of the browser tests: the real server binary on a temporary data directory,
// and Debian's Chromium driven by playwright-core (no browser is ever downloaded).
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '..', '..');
const serverBinary = path.join(process.env.VELNOR_BUILD_DIR || path.join(root, 'build'),
                               'src', 'main', 'velnor-sync-server');

// Where a test leaves its screenshots: output/<test name>/.
function outputDir(name) {
  const dir = path.join(process.env.VELNOR_E2E_OUTPUT || path.join(__dirname, 'output'), name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Port leases, shared with the C++ tests (tests/support/net.h): a lock file per port, and
// ports from below the kernel's ephemeral range.
const leaseDir = '/tmp/velnor-test-ports';
const firstPort = 20000;
const endPort = 32768;

// The open descriptor of `port`'s lock file, or null when another test holds it or its file
// can't be opened. An existing file is opened without O_CREAT: where fs.protected_regular is
// set, O_CREAT on another user's file in the shared folder fails even for root. A file that
// went between the two opens, or one this user may not open, costs only its port.
function openLockFile(port) {
  const file = path.join(leaseDir, String(port));
  const { O_RDONLY, O_CREAT, O_EXCL } = fs.constants;
  try {
    return fs.openSync(file, O_RDONLY | O_CREAT | O_EXCL, 0o644);
  } catch (e) {
    if (e.code !== 'EEXIST') return null;
  }
  try {
    return fs.openSync(file, O_RDONLY);
  } catch {
    return null;
  }
}

// The open descriptor of `port`'s lock file, locked, or null when the port can't be had.
// flock(1) locks the descriptor it is given; the lock stays with this process's descriptor.
function lockPort(port) {
  const fd = openLockFile(port);
  if (fd === null) return null;
  const locked = spawnSync('flock', ['--exclusive', '--nonblock', '3'],
                           { stdio: ['ignore', 'ignore', 'ignore', fd] });
  if (locked.error) throw locked.error;
  if (locked.status === 0) return fd;
  fs.closeSync(fd);
  return null;
}

// True when the server could bind `port` on loopback now (both bind with SO_REUSEADDR).
function bindable(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

// A loopback TCP port leased to this process until it ends: no other test is handed it
// meanwhile, and nothing listened on it when it was leased.
async function freePort() {
  if (fs.mkdirSync(leaseDir, { recursive: true })) fs.chmodSync(leaseDir, 0o1777);
  const ports = endPort - firstPort;
  const start = crypto.randomInt(ports);
  for (let i = 0; i < ports; ++i) {
    const port = firstPort + (start + i) % ports;
    const fd = lockPort(port);
    if (fd === null) continue;
    if (await bindable(port)) return port;  // the descriptor stays open: the lease
    fs.closeSync(fd);
  }
  throw new Error('no free port');
}

// True when process `pid` itself holds a socket listening on TCP `port` (any local address):
// a listener of another process on the port does not count.
function listens(pid, port) {
  const sockets = new Set();
  for (const table of ['tcp', 'tcp6']) {
    let text;
    try {
      text = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const [, local, , state, , , , , , inode] = line.trim().split(/\s+/);
      if (state === '0A' && parseInt(local.split(':').pop(), 16) === port) {
        sockets.add(`socket:[${inode}]`);
      }
    }
  }
  if (sockets.size === 0) return false;
  let fds;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;  // it ended
  }
  return fds.some((fd) => {
    try {
      return sockets.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      return false;  // closed meanwhile
    }
  });
}

// Polls `check` every 20 ms until it returns a truthy value or `ms` pass.
async function waitFor(check, ms = 30000, what = 'condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A `systemctl` that knows no unit, first on the server's PATH: a service restart asked for
// by a test never reaches this machine's service manager.
function serverEnv(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'systemctl'), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
  delete env.VELNOR_LOG;
  delete env.VELNOR_DATABASE_URL;
  return env;
}

// The server binary running `run` on a fresh temporary data directory. `config`, when given,
// is written as config.json first; `init`, when given ({password, args}), initialises the
// instance with the `init` command first (the password on standard input); without either it
// starts unconfigured (setup wizard).
class Server {
  constructor({ config, init } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velnor-e2e-'));
    this.dataDir = path.join(this.dir, 'data');
    fs.mkdirSync(this.dataDir, { mode: 0o700 });
    if (config) fs.writeFileSync(path.join(this.dataDir, 'config.json'), JSON.stringify(config));
    this.stderr = '';
    const env = serverEnv(this.dir);
    if (init) {
      const done = spawnSync(serverBinary, ['--data-dir', this.dataDir, 'init', ...(init.args || [])],
                             { env, input: `${init.password}\n`, encoding: 'utf8' });
      if (done.status !== 0) {
        fs.rmSync(this.dir, { recursive: true, force: true });
        throw new Error(`init failed (${done.status}): ${done.stderr}`);
      }
    }
    this.child = spawn(serverBinary, ['--data-dir', this.dataDir, 'run'],
                       { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => {
      resolve(signal ? 128 + os.constants.signals[signal] : code);
    }));
  }

  file(name) { return path.join(this.dataDir, name); }

  ended() { return this.child.exitCode !== null || this.child.signalCode !== null; }

  // Waits until the server itself listens on `port`; fails, with its standard error, when it
  // ended first.
  async listening(port) {
    await waitFor(async () => {
      if (this.ended()) {
        throw new Error(`the server ended (exit status ${await this.exited}): ${this.stderr}`);
      }
      return listens(this.child.pid, port);
    }, 30000, `port ${port}`);
  }

  // Sends SIGINT and returns the exit status; fails, with the server's standard error, when
  // the server had ended before.
  async stop() {
    const endedBefore = this.ended();
    if (!endedBefore) this.child.kill('SIGINT');
    const status = await this.exited;
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (endedBefore) {
      throw new Error(`the server ended during the test (exit status ${status}): ${this.stderr}`);
    }
    return status;
  }
}

// Headless Chromium with a fresh profile; close() removes the profile.
async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velnor-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { Server, freePort, launchBrowser, outputDir, waitFor };
