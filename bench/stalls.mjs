#!/usr/bin/env node
// stalls.mjs — the client of bench/stalls.sh: N clients, each its own account, in a loop of
// "PUT a bundle of 2 KB to 5 MB (log-uniform), then GET /api/v1/account", for --duration
// seconds. Node 20 built-ins only.
//
//   node stalls.mjs --base http://127.0.0.1:PORT --samples FILE [--clients 8] [--duration 60]
//
// FILE holds lines "wall_ms mtime_ns size" of the database file, sampled every few ms by the
// script: in WAL mode only a checkpoint writes to the database file, so the samples whose
// mtime moved since the previous one mark the checkpoints' copies (samples closer than 25 ms
// merge into one copy). Prints p50/p99/max by route, then the answers that completed during
// copies and outside them, and their rates.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    base: { type: 'string' },
    samples: { type: 'string' },
    clients: { type: 'string', default: '8' },
    duration: { type: 'string', default: '60' },
    bodies: { type: 'string', default: '24' }
  }
});
if (!opt.base || !opt.samples) { console.error('--base and --samples are required'); process.exit(2); }
const clients = Number(opt.clients);
const duration = Number(opt.duration) * 1000;
const agent = new http.Agent({ keepAlive: true, maxSockets: clients + 1 });
const wall = () => performance.timeOrigin + performance.now();
setTimeout(() => { console.error('stalls: watchdog'); process.exit(3); }, duration + 180000).unref();

function request (method, path, headers = {}, body = null) {
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (body !== null) h['content-length'] = Buffer.byteLength(body);
    const req = http.request(opt.base + path, { method, headers: h, agent, timeout: 60000 }, (res) => {
      const chunks = [];
      let bytes = 0;
      res.on('data', (c) => { bytes += c.length; if (bytes <= 65536) chunks.push(c); });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        text: bytes <= 65536 ? Buffer.concat(chunks).toString('utf8') : '' }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${path}: no answer`)));
    req.on('error', reject);
    req.end(body ?? undefined);
  });
}

// Bodies of log-uniform sizes from 2 KB to 5 MB, made once.
const bodies = [];
for (let i = 0; i < Number(opt.bodies); i++) {
  const size = Math.round(2048 * Math.pow(5 * 1048576 / 2048, i / (Number(opt.bodies) - 1)));
  const payload = crypto.randomBytes(size);
  bodies.push(Buffer.from(JSON.stringify({
    format_version: 1, nonce: crypto.randomBytes(12).toString('base64'),
    ciphertext: payload.toString('base64'),
    sha256: crypto.createHash('sha256').update(payload).digest('hex')
  })));
}

const records = []; // [route, start_ms, end_ms, status]
async function timed (route, method, path, headers, body) {
  const start = wall();
  const r = await request(method, path, headers, body);
  records.push([route, start, wall(), r.status]);
  return r;
}

async function client (i) {
  const name = `st${Date.now().toString(36)}_${i}`;
  let r;
  for (let attempt = 0; ; attempt++) {
    r = await request('POST', '/api/v1/auth/register', { 'content-type': 'application/json' },
      JSON.stringify({ name, password: 'perf-password-123' }));
    if ((r.status !== 429 && r.status !== 503) || attempt >= 10) break;
    await new Promise((resolve) => setTimeout(resolve, r.status === 429 ? 10500 : 200));
  }
  if (r.status !== 200) throw new Error(`register: HTTP ${r.status} ${r.text}`);
  const auth = { authorization: `Bearer ${JSON.parse(r.text).session_token}` };
  const ke = await request('PUT', '/api/v1/sync/key-envelope',
    { ...auth, 'content-type': 'application/json', 'if-match': '0' },
    JSON.stringify({ kdf: {}, nonce: crypto.randomBytes(12).toString('base64'),
      wrapped_key: crypto.randomBytes(32).toString('base64') }));
  if (ke.status !== 200) throw new Error(`key-envelope: HTTP ${ke.status} ${ke.text}`);
  return async (deadline) => {
    let generation = '0';
    let last = -1;
    while (wall() < deadline) {
      let k;
      do { k = crypto.randomInt(bodies.length); } while (k === last);
      last = k;
      const put = await timed('put_bundle', 'PUT', '/api/v1/sync/bundles/lexicon',
        { ...auth, 'content-type': 'application/json', 'if-match': generation }, bodies[k]);
      if (put.status !== 200) throw new Error(`PUT: HTTP ${put.status} ${put.text}`);
      generation = put.headers['x-sync-generation'];
      const acc = await timed('account', 'GET', '/api/v1/account', auth);
      if (acc.status !== 200) throw new Error(`account: HTTP ${acc.status}`);
    }
  };
}

const loops = [];
for (let i = 0; i < clients; i++) loops.push(await client(i));
const t0 = wall();
fs.writeFileSync(opt.samples + '.start', String(t0));
await Promise.all(loops.map((run) => run(t0 + duration)));
const t1 = wall();
fs.writeFileSync(opt.samples + '.end', String(t1));
await new Promise((resolve) => setTimeout(resolve, 300)); // the sampler's last lines

// Copies: samples whose mtime moved, each from the sample before it, merged when close.
const samples = fs.readFileSync(opt.samples, 'utf8').trim().split('\n')
  .map((l) => l.split(' ').map(Number)).filter((s) => s.length === 3);
const copies = [];
for (let i = 1; i < samples.length; i++) {
  if (samples[i][1] === samples[i - 1][1]) continue;
  const from = samples[i - 1][0];
  const to = samples[i][0];
  const prev = copies[copies.length - 1];
  if (prev && from - prev[1] < 25) prev[1] = to; else copies.push([from, to]);
}
const inRun = copies.filter(([a, b]) => b > t0 && a < t1).map(([a, b]) => [Math.max(a, t0), Math.min(b, t1)]);
const copyMs = inRun.reduce((s, [a, b]) => s + (b - a), 0);
const during = (t) => inRun.some(([a, b]) => t >= a && t <= b);

const q = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const routes = {};
let inside = 0;
let outside = 0;
for (const [route, start, end] of records) {
  if (end < t0 || end > t1) continue;
  (routes[route] ??= []).push(end - start);
  if (during(end)) inside++; else outside++;
}
for (const [route, ms] of Object.entries(routes)) {
  ms.sort((a, b) => a - b);
  console.log(`${route.padEnd(10)} n=${String(ms.length).padStart(5)}  p50=${q(ms, 0.5).toFixed(1)} ms` +
    `  p99=${q(ms, 0.99).toFixed(1)} ms  max=${ms[ms.length - 1].toFixed(1)} ms`);
}
const total = t1 - t0;
const rateIn = copyMs > 0 ? inside / (copyMs / 1000) : 0;
const rateOut = outside / ((total - copyMs) / 1000);
console.log(`copies: ${inRun.length}, ${(copyMs / 1000).toFixed(1)} s of ${(total / 1000).toFixed(1)} s` +
  ` (${(100 * copyMs / total).toFixed(1)} %)`);
console.log(`answers during copies: ${inside} (${rateIn.toFixed(1)}/s), outside: ${outside} (${rateOut.toFixed(1)}/s),` +
  ` ratio ${(rateOut > 0 ? 100 * rateIn / rateOut : 0).toFixed(1)} %`);
const all = Object.values(routes).flat();
console.log(`RESULT max_ms=${Math.max(...all).toFixed(0)} over_1s=${all.filter((x) => x > 1000).length}` +
  ` ratio_pct=${(rateOut > 0 ? 100 * rateIn / rateOut : 0).toFixed(1)}`);
