#!/usr/bin/env node
// backup-stalls.mjs — the client of bench/backup-stalls.sh: devices uploading 1 MiB bundles at
// a fixed rate, a probe of GET /api/v1/account every 50 ms, and one backup in the middle.
// Node 20 built-ins only.
//
//   node backup-stalls.mjs --base URL --samples FILE --server BIN --data-dir DIR
//        [--devices 6] [--rate 6] [--warmup 10] [--after 30] [--backup admin|command] [--logs DIR]
//
// The accounts and tokens are those the script generated. FILE holds "wall_ms log_bytes
// copy_bytes" lines sampled by the script. Everything is measured from the backup's start to
// --after seconds after its end. --logs names the server's log folder.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    base: { type: 'string' },
    samples: { type: 'string' },
    server: { type: 'string' },
    'data-dir': { type: 'string' },
    devices: { type: 'string', default: '6' },
    rate: { type: 'string', default: '6' },
    warmup: { type: 'string', default: '10' },
    after: { type: 'string', default: '30' },
    backup: { type: 'string', default: 'admin' },
    logs: { type: 'string' }
  }
});
const devices = Number(opt.devices);
const rate = Number(opt.rate);
const wall = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));
const agent = new http.Agent({ keepAlive: true, maxSockets: devices + 4 });
setTimeout(() => { console.error('backup-stalls: watchdog'); process.exit(3); }, 1800000).unref();

function request (method, path, token, body = null) {
  return new Promise((resolve, reject) => {
    const headers = { authorization: `Bearer ${token}` };
    if (body !== null) Object.assign(headers, body.headers, { 'content-length': body.bytes.length });
    const req = http.request(opt.base + path, { method, headers, agent, timeout: 120000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${path}: no answer`)));
    req.on('error', reject);
    req.end(body?.bytes);
  });
}

const bodies = [];
for (let i = 0; i < 4; i++) {
  const payload = crypto.randomBytes(1 << 20);
  bodies.push(Buffer.from(JSON.stringify({
    ciphertext: payload.toString('base64'), format_version: 1,
    nonce: crypto.randomBytes(12).toString('base64'),
    sha256: crypto.createHash('sha256').update(payload).digest('hex')
  })));
}

const records = []; // [route, start, end]
let stop = false;

async function device (d) {
  const token = `bstalls-token-device-${String(d).padStart(2, '0')}-${'t'.repeat(24)}`;
  let generation = '0';
  let next = wall();
  for (let n = 0; !stop; n++) {
    if (rate > 0) { await sleep(next - wall()); next += 1000 / rate; }
    const start = wall();
    const r = await request('PUT', '/api/v1/sync/bundles/lexicon', token,
      { headers: { 'content-type': 'application/json', 'if-match': generation }, bytes: bodies[n % bodies.length] });
    records.push(['put_bundle', start, wall()]);
    if (r.status !== 200) throw new Error(`PUT: HTTP ${r.status} ${r.text}`);
    generation = r.headers['x-sync-generation'];
  }
}

async function probe () {
  const token = `bstalls-token-probe-${'t'.repeat(24)}`;
  while (!stop) {
    const start = wall();
    const r = await request('GET', '/api/v1/account', token);
    records.push(['account', start, wall()]);
    if (r.status !== 200) throw new Error(`account: HTTP ${r.status}`);
    await sleep(start + 50 - wall());
  }
}

const admin = `bstalls-token-admin-${'t'.repeat(24)}`;
async function backupNow () {
  if (opt.backup === 'command') {
    await new Promise((resolve, reject) => {
      const child = spawn(opt.server, ['--data-dir', opt['data-dir'], 'backup'], { stdio: 'ignore' });
      child.on('exit', (code) => code === 0 ? resolve() : reject(new Error(`backup exited ${code}`)));
    });
    return;
  }
  const r = await request('POST', '/admin/api/backups', admin,
    { headers: { 'content-type': 'application/json', 'x-velnor-admin': '1' }, bytes: Buffer.from('{}') });
  if (r.status !== 202) throw new Error(`backup: HTTP ${r.status} ${r.text}`);
  for (;;) {
    await sleep(100);
    const s = await request('GET', '/admin/api/backups', admin);
    const state = JSON.parse(s.text).state;
    if (!state.running) {
      if (!state.success) throw new Error('the backup failed');
      return;
    }
  }
}

const loops = [probe()];
for (let d = 0; d < devices; d++) loops.push(device(d));
const all = Promise.all(loops);
all.catch((e) => { console.error(e); process.exit(1); });
await sleep(Number(opt.warmup) * 1000);
const t0 = wall();
await backupNow();
const t1 = wall();
await sleep(Number(opt.after) * 1000);
const t2 = wall();
stop = true;
await all;
await sleep(100); // the sampler's last lines

const inWindow = records.filter(([, , end]) => end >= t0 && end <= t2);
const line = (route) => {
  const ms = inWindow.filter(([r]) => r === route).map(([, a, b]) => b - a).sort((a, b) => a - b);
  const q = (p) => ms[Math.min(ms.length - 1, Math.floor(p * ms.length))];
  return `${route.padEnd(10)} n=${String(ms.length).padStart(5)}  p50=${q(0.5).toFixed(1)} ms` +
    `  p99=${q(0.99).toFixed(1)} ms  max=${ms[ms.length - 1].toFixed(1)} ms  over 1 s: ${ms.filter((x) => x > 1000).length}`;
};
const probeEnds = records.filter(([r]) => r === 'account').map(([, , end]) => end).filter((e) => e >= t0 - 100 && e <= t2);
let gap = 0;
for (let i = 1; i < probeEnds.length; i++) gap = Math.max(gap, probeEnds[i] - probeEnds[i - 1]);
const samples = fs.readFileSync(opt.samples, 'utf8').trim().split('\n')
  .map((l) => l.split(' ').map(Number)).filter((s) => s.length === 3 && s[0] >= t0 && s[0] <= t2);
const peak = (i) => samples.reduce((m, s) => Math.max(m, s[i]), 0) / 1048576;
const puts = inWindow.filter(([r]) => r === 'put_bundle').length;
console.log(`backup (${opt.backup}): ${((t1 - t0) / 1000).toFixed(1)} s; window ${((t2 - t0) / 1000).toFixed(1)} s, ` +
  `${(puts / ((t2 - t0) / 1000)).toFixed(1)} PUTs/s`);
console.log(line('account'));
console.log(line('put_bundle'));
console.log(`probe's longest gap: ${gap.toFixed(0)} ms`);
console.log(`log peak: ${peak(1).toFixed(0)} MiB; page copy peak: ${peak(2).toFixed(0)} MiB`);
// The page copy's growth marks the snapshot's span; seconds are from the backup's start.
const at = (t) => ((t - t0) / 1000).toFixed(1);
const growing = samples.filter((s, i) => i > 0 && s[2] > samples[i - 1][2]);
if (growing.length > 0) {
  console.log(`page copy written from ${at(growing[0][0])} s to ${at(growing[growing.length - 1][0])} s`);
}
const worst = inWindow.map(([r, a, b]) => [b - a, r, a]).sort((x, y) => y[0] - x[0]).slice(0, 5);
console.log('slowest answers: ' + worst.map(([ms, r, a]) => `${r} ${ms.toFixed(0)} ms at ${at(a)} s`).join(', '));
// The server's slow statements and the commits that waited for the log's copy.
const events = [];
for (const name of opt.logs ? fs.readdirSync(opt.logs) : []) {
  for (const text of fs.readFileSync(`${opt.logs}/${name}`, 'utf8').split('\n')) {
    if (!text.includes('slow statement') && !text.includes('commit waited')) continue;
    const e = JSON.parse(text);
    const t = Date.parse(e.timestamp);
    if (t >= t0 && t <= t2) events.push([t, e.fields]);
  }
}
const waits = events.filter(([, f]) => f.message.startsWith('commit waited')).map(([, f]) => f.elapsed_ms);
console.log(`commits that waited for the log's copy: ${waits.length}, longest ${Math.max(0, ...waits)} ms`);
for (const [t, f] of events.filter(([, f]) => f.message === 'slow statement')) {
  console.log(`slow statement ${f.statement} ${f.elapsed_ms} ms at ${at(t)} s`);
}
