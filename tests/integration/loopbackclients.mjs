// SPDX-License-Identifier: LGPL-2.1-or-later
// Clients of the loopback push service that misbehave as an attacker's
// would, and real senders beside them. Prints one JSON line with what
// happened; the test reads it.
//
//   node loopbackclients.mjs NODE_MODULES SCENARIO ENDPOINT --key=P256DH --auth=AUTH [options]
//
// Scenarios:
//   flow      --stalled=N (of each kind) --idle=N (more silent TLS clients)
//             --churn=N (TCP connections that reconnect whenever closed)
//             --handshakes=N (more TCP clients that send the first octets
//             of a TLS record, then nothing) --heads=N (more TLS clients
//             that trickle a request head)
//             --messages=N --senders=N [--tag=T]: opens the stalled
//             connections, then sends the messages "TSENDER:NUMBER", each
//             sender in order on a keep-alive connection; reports the
//             answers, the time they took, how many stalled connections
//             were still open after the last answer, and how often the
//             churning ones were closed.
//   timeouts  --wait=SECONDS --timeout=SECONDS (the service's): one
//             connection of each stalled and trickling kind, and one that
//             begins its request late; reports when the service closed
//             each, and what it sent.
//   vapid     --vapid-public=KEY --vapid-private=KEY: one message for each
//             way a VAPID token (RFC 8292) can be wrong, and one right;
//             reports each answer by case.
//   renegotiate  a TLS 1.2 connection that asks for a new handshake, then
//             sends a message; reports whether either went through.
//   refused   --case=NAME --repeat=N: one request that the service must
//             refuse (or take), each on a new connection, written whole
//             before the answer is read; reports each answer or error.
//   stopping  sends half of a message, prints "ready", waits for the end of
//             standard input (the service stops meanwhile), sends the rest;
//             reports the answer.
//
// The service's certificate is trusted through NODE_EXTRA_CA_CERTS.
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    key: { type: 'string' },
    auth: { type: 'string' },
    stalled: { type: 'string', default: '0' },
    idle: { type: 'string', default: '0' },
    handshakes: { type: 'string', default: '0' },
    heads: { type: 'string', default: '0' },
    churn: { type: 'string', default: '0' },
    timeout: { type: 'string', default: '1' },
    'vapid-public': { type: 'string' },
    'vapid-private': { type: 'string' },
    messages: { type: 'string', default: '0' },
    senders: { type: 'string', default: '1' },
    wait: { type: 'string', default: '30' },
    case: { type: 'string' },
    repeat: { type: 'string', default: '1' },
    tag: { type: 'string', default: '' },
  },
});
const [modules, scenario, endpoint] = positionals;
if (!modules || !scenario || !endpoint || !options.key || !options.auth) {
  console.error('usage: node loopbackclients.mjs NODE_MODULES SCENARIO ENDPOINT --key=K --auth=A [options]');
  process.exit(2);
}
const url = new URL(endpoint);
const host = url.hostname;
const port = Number(url.port);

const require = createRequire(path.join(path.resolve(modules), '..', 'resolver.cjs'));
const webpush = await import(pathToFileURL(require.resolve('web-push')).href);
const encrypt = (text) =>
  webpush.encrypt(options.key, options.auth, Buffer.from(text), 'aes128gcm').cipherText;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// How long a step may take before it counts as failed: a service that
// stalls fails the test in a minute, not at the test's time limit.
const stepLimitMs = 20 * 1000;
const within = (promise) => Promise.race([promise, sleep(stepLimitMs)]);

function head(method, target, fields) {
  return Buffer.from(`${method} ${target} HTTP/1.1\r\nHost: ${url.host}\r\n`
    + fields.map((f) => f + '\r\n').join('') + '\r\n', 'latin1');
}

function messageHead(length, extra = []) {
  return head('POST', url.pathname, ['TTL: 60', 'Content-Encoding: aes128gcm',
    `Content-Length: ${length}`, ...extra]);
}

// A connection that watches for the service closing it.
function watch(socket, kind) {
  const entry = { kind, socket, opened: Date.now(), closedAfterMs: null, received: '', error: null };
  socket.on('data', (data) => { entry.received += data.toString('latin1'); });
  socket.on('error', (error) => { entry.error = error.code ?? String(error); });
  socket.on('close', () => { entry.closedAfterMs = Date.now() - entry.opened; });
  return entry;
}

// Resolves once the connection is set up as its kind needs, or closed, or
// the step's time is up.
function ready(entry, event) {
  return within(new Promise((resolve) => {
    if (entry.closedAfterMs !== null) return resolve();
    entry.socket.once(event, resolve);
    entry.socket.once('close', resolve);
  }));
}

// Resolves once a whole answer head has come, or the connection closed, or
// the step's time is up.
function answered(entry) {
  return within(new Promise((resolve) => {
    const check = () => {
      if (entry.received.includes('\r\n\r\n') || entry.closedAfterMs !== null) return resolve();
      entry.socket.once('data', check);
      entry.socket.once('close', check);
    };
    check();
  }));
}

function status(entry) {
  const match = /^HTTP\/1\.1 (\d{3}) /.exec(entry.received);
  return match ? Number(match[1]) : null;
}

const tlsOptions = { host, port, servername: '' };

// A record header that announces 256 octets of handshake, and one of them.
const partialRecord = Buffer.from([0x16, 0x03, 0x01, 0x01, 0x00, 0x01]);

// Opens one connection of a kind and leaves it stalled (or trickling).
async function stall(kind) {
  if (kind === 'tcp-silent' || kind === 'partial-record' || kind === 'record-trickle') {
    const entry = watch(net.connect({ host, port }), kind);
    await ready(entry, 'connect');
    if (kind === 'partial-record') entry.socket.write(partialRecord);
    if (kind === 'record-trickle') {
      entry.socket.write(partialRecord.subarray(0, 5));
      trickle(entry, Buffer.from([0x01]));
    }
    return entry;
  }
  const entry = watch(tls.connect(tlsOptions), kind);
  await ready(entry, 'secureConnect');
  if (entry.closedAfterMs !== null) return entry;
  const socket = entry.socket;
  switch (kind) {
    case 'tls-silent':
      break;
    case 'head-unfinished':
      socket.write(`POST ${url.pathname} HTTP/1.1\r\nHost: ${url.host}\r\nTTL: 60\r\n`);
      break;
    case 'head-trickle':
      socket.write(`POST ${url.pathname} HTTP/1.1\r\nX-Slow: `);
      trickle(entry, Buffer.from('a'));
      break;
    case 'body-unfinished':
      socket.write(Buffer.concat([messageHead(100), Buffer.alloc(10)]));
      break;
    case 'body-trickle':
      socket.write(messageHead(4096));
      trickle(entry, Buffer.alloc(1));
      break;
    case 'late-request':
      // Its first octet at 3/4 of the service's timeout, then a trickle:
      // the deadline set at the connection's start must close it.
      await sleep(Number(options.timeout) * 750);
      if (entry.closedAfterMs !== null) break;
      socket.write(`POST ${url.pathname} HTTP/1.1\r\nX-Slow: `);
      trickle(entry, Buffer.from('a'));
      break;
    case 'keep-alive-silent': {
      // One message, answered, then nothing on the open connection.
      const body = encrypt('keep-alive');
      socket.write(Buffer.concat([messageHead(body.length), body]));
      await answered(entry);
      entry.answer = entry.received.split('\r\n')[0];
      entry.received = '';
      entry.opened = Date.now();
      break;
    }
    default:
      throw new Error(`unknown kind ${kind}`);
  }
  return entry;
}

// Sends an octet every 200 ms, well inside any read timeout of the service.
function trickle(entry, octet) {
  const timer = setInterval(() => {
    if (entry.closedAfterMs !== null || entry.socket.destroyed) return clearInterval(timer);
    entry.socket.write(octet);
  }, 200);
  entry.socket.once('close', () => clearInterval(timer));
}

const stallKinds = ['tcp-silent', 'tls-silent', 'partial-record', 'head-unfinished', 'body-unfinished'];

async function flow() {
  const stalled = [];
  for (let i = 0; i < Number(options.stalled); ++i) {
    for (const kind of stallKinds) stalled.push(stall(kind));
  }
  for (let i = 0; i < Number(options.idle); ++i) stalled.push(stall('tls-silent'));
  for (let i = 0; i < Number(options.handshakes); ++i) stalled.push(stall('partial-record'));
  for (let i = 0; i < Number(options.heads); ++i) stalled.push(stall('head-trickle'));
  const entries = await Promise.all(stalled);
  const setUpOpen = entries.filter((e) => e.closedAfterMs === null).length;
  const churn = { closed: 0, running: true, sockets: new Set() };
  const reconnect = () => {
    if (!churn.running) return;
    const socket = net.connect({ host, port });
    churn.sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => {
      churn.sockets.delete(socket);
      ++churn.closed;
      reconnect();
    });
  };
  for (let i = 0; i < Number(options.churn); ++i) reconnect();

  const statuses = {};
  const errors = [];
  const latencies = [];
  const started = Date.now();
  const senders = Number(options.senders);
  const perSender = Math.ceil(Number(options.messages) / senders);
  await Promise.all(Array.from({ length: senders }, async (_, s) => {
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
    for (let i = 0; i < perSender && s * perSender + i < Number(options.messages); ++i) {
      const body = encrypt(`${options.tag}${s}:${i}`);
      const sent = Date.now();
      try {
        const status = await post(agent, body);
        statuses[status] = (statuses[status] ?? 0) + 1;
      } catch (error) {
        errors.push(`${s}:${i} ${error.code ?? error}`);
        break; // the rest of this sender's messages would fare no better
      }
      latencies.push(Date.now() - sent);
    }
    agent.destroy();
  }));
  const elapsedMs = Date.now() - started;
  const stillOpen = entries.filter((e) => e.closedAfterMs === null).length;
  for (const e of entries) e.socket.destroy();
  churn.running = false;
  for (const socket of churn.sockets) socket.destroy();
  latencies.sort((a, b) => a - b);
  const percentile = (p) => latencies[Math.min(latencies.length - 1, Math.floor(latencies.length * p))] ?? 0;
  return {
    stalled: entries.length, setUpOpen, stillOpen, statuses, errors, elapsedMs,
    churnClosed: churn.closed,
    perSecond: Math.round(latencies.length / (elapsedMs / 1000)),
    medianMs: percentile(0.5), p99Ms: percentile(0.99), slowestMs: latencies.at(-1) ?? 0,
  };
}

function post(agent, body) {
  return new Promise((resolve, reject) => {
    const request = https.request(endpoint, {
      method: 'POST', agent, timeout: stepLimitMs,
      headers: { TTL: '60', 'Content-Encoding': 'aes128gcm', 'Content-Length': body.length },
    }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
    });
    request.on('error', reject);
    request.on('timeout', () => request.destroy(Object.assign(new Error('timeout'), { code: 'TIMEOUT' })));
    request.end(body);
  });
}

async function timeouts() {
  const kinds = [...stallKinds, 'record-trickle', 'head-trickle', 'body-trickle',
    'keep-alive-silent', 'late-request'];
  const entries = await Promise.all(kinds.map(stall));
  const deadline = Date.now() + Number(options.wait) * 1000;
  while (entries.some((e) => e.closedAfterMs === null) && Date.now() < deadline) await sleep(50);
  const result = {};
  for (const e of entries) {
    result[e.kind] = { closedAfterMs: e.closedAfterMs, received: e.received, answer: e.answer };
    e.socket.destroy();
  }
  return result;
}

// A whole message request, sent where a body would be: a server that
// framed the request before it otherwise would take it for a second one.
function smuggled() {
  const body = encrypt('smuggled');
  return Buffer.concat([messageHead(body.length), body]);
}

// Requests the service must refuse or take; written whole before the answer is read.
function refusedCase(name) {
  const large = Buffer.alloc(100 * 1024, 0x61);
  const chunked = (body, size) => {
    const parts = [];
    for (let i = 0; i < body.length; i += size) {
      const chunk = body.subarray(i, i + size);
      parts.push(Buffer.from(chunk.length.toString(16) + '\r\n'), chunk, Buffer.from('\r\n'));
    }
    parts.push(Buffer.from('0\r\n\r\n'));
    return Buffer.concat(parts);
  };
  const te = ['Transfer-Encoding: chunked'];
  switch (name) {
    case 'length 4097': return Buffer.concat([messageHead(4097), Buffer.alloc(4097)]);
    case 'length 100 KB': return Buffer.concat([messageHead(large.length), large]);
    case 'length 1 MB': {
      const body = Buffer.alloc(1024 * 1024);
      return Buffer.concat([messageHead(body.length), body]);
    }
    case 'length beyond 2^63': return messageHead('99999999999999999999');
    // The client waits for "100 Continue" before it sends the body.
    case 'expect 100-continue, 100 KB': return messageHead(large.length, ['Expect: 100-continue']);
    case 'chunked 4097': return Buffer.concat([head('POST', url.pathname, te), chunked(Buffer.alloc(4097), 1000)]);
    case 'chunked 100 KB': return Buffer.concat([head('POST', url.pathname, te), chunked(large, 4000)]);
    case 'chunked message': return Buffer.concat([head('POST', url.pathname, ['TTL: 60', ...te]),
      chunked(encrypt('chunked'), 50)]);
    case 'header field of 64 KB':
      return head('POST', url.pathname, [`X-Large: ${'a'.repeat(64 * 1024)}`, 'Content-Length: 0']);
    case 'request line of 16 KB':
      return head('POST', url.pathname + '?' + 'q'.repeat(16 * 1024), ['Content-Length: 0']);
    case 'both lengths': return Buffer.concat([head('POST', url.pathname,
      ['Content-Length: 5', ...te]), Buffer.from('0\r\n\r\n')]);
    // RFC 9112, section 6.3: a length in doubt is refused, so that no
    // request hidden in a body is ever taken for one.
    case 'empty Content-Length': return Buffer.concat([head('POST', url.pathname, ['Content-Length:']),
      smuggled()]);
    case 'empty Content-Length and chunked': return Buffer.concat([head('POST', url.pathname,
      ['Content-Length:', ...te]), Buffer.from('0\r\n\r\n'), smuggled()]);
    case 'Content-Length with an empty member': return Buffer.concat([head('POST', url.pathname,
      ['Content-Length: 0,']), smuggled()]);
    case 'conflicting Content-Length fields': return Buffer.concat([head('POST', url.pathname,
      ['Content-Length: 0', 'Content-Length: 5']), smuggled()]);
    case 'conflicting Content-Length list': return Buffer.concat([head('POST', url.pathname,
      ['Content-Length: 0, 5']), smuggled()]);
    case 'Content-Length with a sign': return Buffer.concat([head('POST', url.pathname,
      ['Content-Length: +0']), smuggled()]);
    case 'chunked, then another coding': return Buffer.concat([head('POST', url.pathname,
      ['Transfer-Encoding: chunked, identity']), Buffer.from('0\r\n\r\n'), smuggled()]);
    case 'Transfer-Encoding in HTTP/1.0': return Buffer.concat([Buffer.from(`POST ${url.pathname} HTTP/1.0\r\n`
      + `Host: ${url.host}\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n`), smuggled()]);
    case 'gzip coding': return head('POST', url.pathname, ['Transfer-Encoding: gzip, chunked']);
    case 'no Host': return Buffer.from(`POST ${url.pathname} HTTP/1.1\r\nContent-Length: 0\r\n\r\n`);
    case 'two Host fields': return head('POST', url.pathname, [`Host: ${url.host}`, 'Content-Length: 0']);
    case 'empty Transfer-Encoding': return Buffer.concat([head('POST', url.pathname,
      ['Transfer-Encoding:', 'Content-Length: 5']), Buffer.from('0\r\n\r\n')]);
    case 'chunk size with a space': return Buffer.concat([head('POST', url.pathname, te),
      Buffer.from('5 \r\nhello\r\n0\r\n\r\n')]);
    case 'chunk size after a space': return Buffer.concat([head('POST', url.pathname, te),
      Buffer.from(' 5\r\nhello\r\n0\r\n\r\n')]);
    case 'chunk size with a control character': return Buffer.concat([head('POST', url.pathname, te),
      Buffer.from('5\x0b\r\nhello\r\n0\r\n\r\n')]);
    case 'chunk extension with a control character': return Buffer.concat([head('POST', url.pathname, te),
      Buffer.from('5;a=\x01\r\nhello\r\n0\r\n\r\n')]);
    case 'chunked message with extensions': return Buffer.concat([head('POST', url.pathname, ['TTL: 60', ...te]),
      (() => {
        const body = encrypt('extensions');
        return Buffer.concat([Buffer.from(`${body.length.toString(16)} ; name = "quoted \\" value";flag\r\n`),
          body, Buffer.from('\r\n0\r\n\r\n')]);
      })()]);
    case 'HTTP/2.0': return Buffer.from(`POST ${url.pathname} HTTP/2.0\r\nContent-Length: 0\r\n\r\n`);
    default: throw new Error(`unknown case ${name}`);
  }
}

async function refused() {
  const answers = [];
  const finalAnswers = [];
  for (let i = 0; i < Number(options.repeat); ++i) {
    const entry = watch(tls.connect(tlsOptions), 'refused');
    await ready(entry, 'secureConnect');
    // The whole request goes out before the answer is looked at; the
    // answer must come, not a reset that loses it.
    entry.socket.write(refusedCase(options.case));
    await answered(entry);
    answers.push(status(entry) ?? entry.error ?? `no answer: ${JSON.stringify(entry.received)}`);
    // Nothing more: the service closes the connection once the client is
    // done sending, and has answered no other request on it.
    entry.socket.end();
    await ready(entry, 'close');
    finalAnswers.push((entry.received.match(/^HTTP\/1\.1 [2-5][0-9][0-9] /gm) ?? []).length);
    entry.socket.destroy();
  }
  return { answers, finalAnswers };
}

async function stopping() {
  const body = encrypt('sent while the service stops');
  const entry = watch(tls.connect(tlsOptions), 'stopping');
  await ready(entry, 'secureConnect');
  const half = body.length >> 1;
  entry.socket.write(Buffer.concat([messageHead(body.length), body.subarray(0, half)]));
  await sleep(100);
  console.log('ready');
  // The test answers once the service stops. (Probing the port would not
  // tell: this process may hold the listening socket, inherited from the
  // service's process.)
  await new Promise((resolve) => {
    process.stdin.once('end', resolve);
    process.stdin.resume();
  });
  entry.socket.write(body.subarray(half));
  await answered(entry);
  entry.socket.destroy();
  return { status: status(entry), received: entry.received, error: entry.error };
}

// RFC 5746 renegotiation, which the service must not do for a client.
async function renegotiate() {
  const entry = watch(tls.connect({ ...tlsOptions, maxVersion: 'TLSv1.2' }), 'renegotiate');
  await ready(entry, 'secureConnect');
  if (entry.closedAfterMs !== null) return { error: `closed before the handshake: ${entry.error}` };
  const protocol = entry.socket.getProtocol();
  const renegotiated = await within(new Promise((resolve) => {
    const done = entry.socket.renegotiate({ rejectUnauthorized: true }, (error) => resolve(!error));
    if (done === false) resolve(false);
  }));
  const body = encrypt('after renegotiation');
  if (!entry.socket.destroyed) entry.socket.write(Buffer.concat([messageHead(body.length), body]));
  await answered(entry);
  entry.socket.destroy();
  return { protocol, renegotiated: renegotiated === true, answer: status(entry) };
}

// An "Authorization: vapid" value (RFC 8292, section 3) with these claims,
// signed with ES256 by the private key (RFC 7515 with RFC 7518, section 3.4).
function vapidAuthorization(claims, publicKey, privateKey, header = { typ: 'JWT', alg: 'ES256' }) {
  const point = Buffer.from(publicKey, 'base64url');
  const key = crypto.createPrivateKey({
    format: 'jwk',
    key: { kty: 'EC', crv: 'P-256', d: privateKey, x: point.subarray(1, 33).toString('base64url'),
      y: point.subarray(33, 65).toString('base64url') },
  });
  const part = (object) => Buffer.from(JSON.stringify(object)).toString('base64url');
  const input = `${part(header)}.${part(claims)}`;
  const signature = crypto.sign('sha256', Buffer.from(input), { key, dsaEncoding: 'ieee-p1363' });
  return `vapid t=${input}.${signature.toString('base64url')}, k=${publicKey}`;
}

async function vapid() {
  const pub = options['vapid-public'];
  const priv = options['vapid-private'];
  const now = Math.floor(Date.now() / 1000);
  const aud = url.origin;
  const sub = 'mailto:test@example.org';
  const good = { aud, exp: now + 3600, sub };
  const other = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ format: 'jwk' });
  const otherPublic = Buffer.concat([Buffer.from([4]), Buffer.from(other.x, 'base64url'),
    Buffer.from(other.y, 'base64url')]).toString('base64url');
  const cases = {
    'no Authorization': null,
    'another scheme': `WebPush ${vapidAuthorization(good, pub, priv).split(' ')[2].slice(0, -1)}`,
    'expired': vapidAuthorization({ ...good, exp: now - 60 }, pub, priv),
    'valid for 25 hours': vapidAuthorization({ ...good, exp: now + 25 * 3600 }, pub, priv),
    'no expiry': vapidAuthorization({ aud, sub }, pub, priv),
    'another audience': vapidAuthorization({ ...good, aud: 'https://push.example' }, pub, priv),
    'another key in k': vapidAuthorization(good, otherPublic, other.d),
    'signed by another key': vapidAuthorization(good, pub, other.d).replace(/k=.*/, `k=${pub}`),
    'alg none': vapidAuthorization(good, pub, priv, { typ: 'JWT', alg: 'none' }),
    'signed': vapidAuthorization(good, pub, priv),
  };
  const answers = {};
  for (const [name, authorization] of Object.entries(cases)) {
    const body = encrypt(`vapid: ${name}`);
    answers[name] = await within(new Promise((resolve) => {
      const headers = { TTL: '60', 'Content-Encoding': 'aes128gcm', 'Content-Length': body.length };
      if (authorization) headers.Authorization = authorization;
      const request = https.request(endpoint, { method: 'POST', headers, agent: false }, (response) => {
        response.resume();
        response.on('end', () => resolve(response.statusCode));
      });
      request.on('error', (error) => resolve(error.code ?? String(error)));
      request.end(body);
    })) ?? 'no answer';
  }
  return { answers };
}

const scenarios = { flow, timeouts, refused, stopping, renegotiate, vapid };
if (!scenarios[scenario]) {
  console.error(`unknown scenario ${scenario}`);
  process.exit(2);
}
console.log(JSON.stringify(await scenarios[scenario]()));
process.exit(0);
