'use strict';

// What the browser tests share: a real instance of the server on a free loopback port and
// Debian's Chromium with a fresh profile (never a downloaded browser).

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SERVER_BINARY = process.env.VELNOR_SERVER_BINARY
  || path.resolve(__dirname, '../../build/src/main/velnor-sync-server');
const CHROMIUM = '/usr/bin/chromium';
const START_DEADLINE_MS = 20000;
const STOP_DEADLINE_MS = 25000;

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

// A `systemctl` that knows no unit comes first on the server's PATH, so a service restart
// asked for by a test never reaches this machine's service manager.
function serverEnv(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'systemctl'), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
  delete env.VELNOR_DATABASE_URL;
  return env;
}

async function waitHealthy(url, child) {
  const deadline = Date.now() + START_DEADLINE_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      const r = await fetch(`${url}/healthz`);
      if (r.ok) return;
    } catch {
      // Not listening yet.
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`server at ${url} did not answer within ${START_DEADLINE_MS} ms`);
}

// An instance initialised by `init` (administrator "admin" with `password`, SQLite) and served
// by `run` until stop().
async function startInstance(password) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velnor-e2e-'));
  const data = path.join(dir, 'data');
  const port = await freePort();
  const listen = `127.0.0.1:${port}`;
  const url = `http://${listen}`;
  const init = spawnSync(SERVER_BINARY,
    ['--data-dir', data, 'init', '--listen', listen, '--public-url', url],
    { input: `${password}\n`, env: serverEnv(dir), encoding: 'utf8' });
  if (init.status !== 0) throw new Error(`init failed (${init.status}): ${init.stderr}`);

  const child = spawn(SERVER_BINARY, ['--data-dir', data, 'run'],
    { env: serverEnv(dir), stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  try {
    await waitHealthy(url, child);
  } catch (error) {
    child.kill('SIGKILL');
    throw new Error(`${error.message}\n${stderr}`);
  }

  return {
    url,
    listen,
    data,
    async post(route, body) {
      const r = await fetch(url + route, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return { status: r.status, body: await r.json() };
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGINT');
        const timer = setTimeout(() => child.kill('SIGKILL'), STOP_DEADLINE_MS);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Headless Chromium with a profile of its own, removed on close.
async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velnor-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A folder under the tests' output folder, for what people look at afterwards (screenshots).
function outputDir(name) {
  const dir = path.join(process.env.VELNOR_E2E_OUTPUT || path.join(__dirname, 'test-results'), name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

module.exports = { startInstance, launchBrowser, outputDir };
