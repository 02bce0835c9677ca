// Shared pieces of the browser tests: the real server binary on a temporary data directory,
// and Debian's Chromium driven by playwright-core (no browser is ever downloaded).
'use strict';

const { spawn } = require('node:child_process');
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

// A loopback TCP port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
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

// The server binary running `run` on a fresh temporary data directory. `config`, when given,
// is written as config.json first; without it the instance starts unconfigured (setup wizard).
class Server {
  constructor({ config } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velnor-e2e-'));
    this.dataDir = path.join(this.dir, 'data');
    fs.mkdirSync(this.dataDir, { mode: 0o700 });
    if (config) fs.writeFileSync(path.join(this.dataDir, 'config.json'), JSON.stringify(config));
    this.stderr = '';
    const env = { ...process.env };
    delete env.VELNOR_LOG;
    this.child = spawn(serverBinary, ['--data-dir', this.dataDir, 'run'],
                       { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => {
      resolve(signal ? 128 + os.constants.signals[signal] : code);
    }));
  }

  file(name) { return path.join(this.dataDir, name); }

  // Waits until `port` accepts connections; fails when the server ended first.
  async listening(port) {
    let ended = false;
    this.exited.then(() => { ended = true; });
    await waitFor(async () => {
      if (ended) throw new Error(`the server ended: ${this.stderr}`);
      return accepts(port);
    }, 30000, `port ${port}`);
  }

  // Sends SIGINT and returns the exit status.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGINT');
    const status = await this.exited;
    fs.rmSync(this.dir, { recursive: true, force: true });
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
