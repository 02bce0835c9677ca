#!/usr/bin/env node
// memory-load.mjs — the load of bench/load-rss.sh: devices that log in and sync a small and a
// large bundle, half of them over HTTP/1.1, half over h2c (prior knowledge). Node built-ins only.
//
//   node memory-load.mjs --base http://127.0.0.1:PORT [options]
//
//   --clients N      devices, each its own account (default 8); odd ones speak h2c
//   --duration S     seconds of load (default 180)
//   --small-bytes N  payload of the `config` bundle (default 2048)
//   --big-mib N      payload of the `lexicon` bundle in MiB (default 20)
//   --big-every N    every Nth cycle also puts and gets the `lexicon` bundle (default 6)
//   --logins-only    cycles of a login alone (with --clients 1: the login path on its own)
//
// A client registers and puts its key envelope, then runs cycles until the deadline: a login
// (POST /api/v1/auth/login), a PUT and a GET of `config`, and every big-every-th cycle a PUT and
// a GET of `lexicon`. Bundle requests go over the client's one keep-alive connection; each login
// comes on a new connection from a loopback address of its own, as the login rate limit counts
// attempts per address. Every request has a timeout, and a watchdog ends the process.
// Prints one line per protocol and request kind (count, p50, p99 in ms, failures), then
// "RESULT key=value ...".
import http from 'node:http';
import http2 from 'node:http2';
import crypto from 'node:crypto';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    base: { type: 'string' },
    clients: { type: 'string', default: '8' },
    duration: { type: 'string', default: '180' },
    'small-bytes': { type: 'string', default: '2048' },
    'big-mib': { type: 'string', default: '20' },
    'big-every': { type: 'string', default: '6' },
    'logins-only': { type: 'boolean', default: false }
  }
});
const die = (msg) => { console.error(`memory-load: ${msg}`); process.exit(2); };
if (!opt.base) die('--base http://127.0.0.1:PORT is required');
const base = opt.base.replace(/\/+$/, '');
if (!/^127\.\d+\.\d+\.\d+$/.test(new URL(base).hostname)) die('only a 127.x.x.x target is allowed');
const clients = Number(opt.clients);
const duration = Number(opt.duration);
const bigEvery = Number(opt['big-every']);
const timeoutMs = 120000;
const password = 'load password 1';

setTimeout(() => { console.error('memory-load: watchdog'); process.exit(3); },
  (duration + 300) * 1000).unref();

function envelope (bytes) {
  const payload = crypto.randomBytes(bytes);
  return Buffer.from(JSON.stringify({
    ciphertext: payload.toString('base64'),
    format_version: 1,
    nonce: crypto.randomBytes(12).toString('base64'),
    sha256: crypto.createHash('sha256').update(payload).digest('hex')
  }));
}
const smallBody = envelope(Number(opt['small-bytes']));
const bigBody = envelope(Number(opt['big-mib']) * 1048576);

// A connection of one protocol: request(method, path, headers, body) -> { status, text }.
// text only for answers up to 64 KiB.
function collect (stream, status, resolve) {
  const small = [];
  let bytes = 0;
  stream.on('data', (c) => { bytes += c.length; if (bytes <= 65536) small.push(c); });
  stream.on('end', () => resolve({ status, text: bytes <= 65536 ? Buffer.concat(small).toString() : '' }));
}

function h1Connection (localAddress) {
  const agent = localAddress ? false : new http.Agent({ keepAlive: true, maxSockets: 1 });
  return {
    request (method, path, headers, body) {
      return new Promise((resolve, reject) => {
        const h = { ...headers };
        if (body) h['content-length'] = body.length;
        const req = http.request(base + path, { method, headers: h, agent, localAddress, timeout: timeoutMs },
          (res) => collect(res, res.statusCode, resolve));
        req.on('timeout', () => req.destroy(new Error(`${method} ${path}: timeout`)));
        req.on('error', reject);
        req.end(body ?? undefined);
      });
    },
    close () { if (agent) agent.destroy(); }
  };
}

function h2Connection (localAddress) {
  const session = http2.connect(base, localAddress ? { localAddress } : {});
  session.on('error', () => {});
  return {
    request (method, path, headers, body) {
      return new Promise((resolve, reject) => {
        const h = { ':method': method, ':path': path, ...headers };
        if (body) h['content-length'] = body.length;
        const stream = session.request(h, { endStream: !body });
        stream.setTimeout(timeoutMs, () => stream.close(http2.constants.NGHTTP2_CANCEL));
        let status = 0;
        stream.on('response', (head) => { status = head[':status']; });
        collect(stream, undefined, (r) => resolve({ ...r, status }));
        stream.on('error', reject);
        stream.on('close', () => { if (!status) reject(new Error(`${method} ${path}: closed`)); });
        if (body) stream.end(body);
      });
    },
    close () { session.close(); }
  };
}

const samples = {};  // "proto kind" -> ms[]
const failures = {}; // "proto kind" -> count
async function timed (proto, kind, conn, method, path, headers, body) {
  const key = `${proto} ${kind}`;
  const t0 = performance.now();
  let r;
  try {
    r = await conn.request(method, path, headers, body);
  } catch (e) {
    r = { status: 0, text: String(e) };
  }
  if (r.status === 200) (samples[key] ??= []).push(performance.now() - t0);
  else failures[key] = (failures[key] ?? 0) + 1;
  return r;
}

async function client (i, deadline) {
  const proto = i % 2 ? 'h2c' : 'h1';
  const open = proto === 'h2c' ? h2Connection : h1Connection;
  const conn = open();
  const name = `${opt['logins-only'] ? 'solo' : 'load'}${i}`;
  let logins = 0;
  // A loopback address no other login used: 127.(1+i).x.y.
  const address = () => { const n = logins++; return `127.${1 + i}.${1 + ((n / 250) | 0) % 250}.${1 + n % 250}`; };
  const json = { 'content-type': 'application/json' };

  const entry = async (path, kind) => {
    const once = open(address());
    try {
      return await timed(proto, kind, once, 'POST', path, json, Buffer.from(JSON.stringify(
        path.endsWith('register') ? { name, password } : { identifier: name, password })));
    } finally {
      once.close();
    }
  };
  // Registrations at once find the hash permits taken (503): try again a little later.
  let reg;
  for (let tries = 0; tries < 100; ++tries) {
    reg = await entry('/api/v1/auth/register', 'register');
    if (reg.status !== 503) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  if (reg.status !== 200) throw new Error(`register ${name}: HTTP ${reg.status} ${reg.text}`);
  const auth = { authorization: `Bearer ${JSON.parse(reg.text).session_token}` };
  const env = await conn.request('PUT', '/api/v1/sync/key-envelope', { ...auth, ...json, 'if-match': '0' },
    Buffer.from('{"kdf":{"name":"argon2id"},"nonce":"AAAAAAAAAAAAAAAA","wrapped_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}'));
  if (env.status !== 200) throw new Error(`key envelope ${name}: HTTP ${env.status} ${env.text}`);

  const generation = { config: 0, lexicon: 0 };
  const sync = async (ns, body, kind) => {
    const path = `/api/v1/sync/bundles/${ns}`;
    const put = await timed(proto, `put-${kind}`, conn, 'PUT', path,
      { ...auth, ...json, 'if-match': String(generation[ns]) }, body);
    if (put.status === 200) generation[ns] = JSON.parse(put.text).generation;
    const got = await timed(proto, `get-${kind}`, conn, 'GET', path, auth, null);
    // Out of step after a failed PUT: the stored generation, from a small answer's body.
    if (put.status !== 200 && got.status === 200 && got.text) generation[ns] = JSON.parse(got.text).generation;
    if (put.status !== 200 && got.status === 404) generation[ns] = 0;
  };

  for (let cycle = 0; performance.now() < deadline; ++cycle) {
    await entry('/api/v1/auth/login', 'login');
    if (opt['logins-only']) continue;
    await sync('config', smallBody, 'small');
    if (cycle % bigEvery === bigEvery - 1) await sync('lexicon', bigBody, 'big');
  }
  conn.close();
}

const pct = (a, p) => a[Math.min(a.length - 1, Math.floor(a.length * p))];
const deadline = performance.now() + duration * 1000;
const results = await Promise.allSettled(Array.from({ length: clients }, (_, i) => client(i, deadline)));
for (const r of results) if (r.status === 'rejected') console.error(`memory-load: ${r.reason}`);
const fields = [];
for (const key of Object.keys({ ...samples, ...failures }).sort()) {
  const ms = (samples[key] ?? []).sort((a, b) => a - b);
  const p50 = ms.length ? pct(ms, 0.5).toFixed(1) : '-';
  const p99 = ms.length ? pct(ms, 0.99).toFixed(1) : '-';
  console.log(`${key.padEnd(16)} n=${String(ms.length).padStart(5)} p50=${p50.padStart(7)} ms ` +
    `p99=${p99.padStart(7)} ms failed=${failures[key] ?? 0}`);
  fields.push(`${key.replace(' ', '_')}_p50=${p50}`);
}
console.log(`RESULT ${fields.join(' ')}`);
if (results.some((r) => r.status === 'rejected')) process.exit(1);
