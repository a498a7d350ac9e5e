// SPDX-License-Identifier: LGPL-2.1-or-later
// The loopback push service end to end, measured in one run: real Web Push
// senders (aes128gcm bodies of 4096 octets, encrypted as the tests do) post
// to tidewire-demo over HTTPS, at 1, 8 and 32 concurrent senders, each
// sending its messages in turn on a kept-alive connection. Delivery time is
// from the start of a request to the demo's line for that message.
//
// Three services in one run: messages stored first (the service's way) in a
// store folder on the default disk and on tmpfs, and handed to the library
// in memory (tidewire.loopback.handover=memory, what storing costs is the
// difference). Beside them, the floor (storefloor): the least durable work
// for one event on each folder. Prints a table, then the ratios:
//   at 8 senders, msg/s x the floor's seconds for one event (single, p50);
//   at 1 sender, delivery p50 / the floor's p50 for one event (single, and
//   the log append, the least of the two ways);
//   each way stored / in memory, at 1, 8 and 32 senders;
//   a new sender's first message behind 128 stalled TLS handshakes;
// and the load average before and after.
//
//   node loopbackbench.mjs --demo=PATH --floor=PATH --modules=NODE_MODULES
//       [--disk=FOLDER] [--tmpfs=FOLDER] [--messages=N] [--senders=1,8,32]
//       [--modes=memory,disk,tmpfs] [--rounds=N]
//
// The three services run side by side and take turns, round after round
// (default 3), so that a change in the machine's load falls on all of
// them; msg/s and delivery p50 are the medians of the rounds, p99 is of
// all deliveries. --messages (default 640) is per round and sender count,
// at most 300 for one sender.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const { values: options } = parseArgs({
  options: {
    demo: { type: 'string' },
    floor: { type: 'string' },
    modules: { type: 'string' },
    disk: { type: 'string', default: process.cwd() },
    tmpfs: { type: 'string', default: '/dev/shm' },
    messages: { type: 'string', default: '640' },
    senders: { type: 'string', default: '1,8,32' },
    modes: { type: 'string', default: 'memory,disk,tmpfs' },
    rounds: { type: 'string', default: '3' },
  },
});
if (!options.demo || !options.floor || !options.modules) {
  console.error('usage: node loopbackbench.mjs --demo=PATH --floor=PATH --modules=NODE_MODULES [options]');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(options.modules), '..', 'resolver.cjs'));
const webpush = await import(pathToFileURL(require.resolve('web-push')).href);

const BODY_SIZE = 4096;
const senderCounts = options.senders.split(',').map(Number);
const messages = Number(options.messages);
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const fileSystem = (folder) => {
  try {
    return execFileSync('df', ['--output=source,fstype,target', folder], { encoding: 'utf8' })
      .trim().split('\n').at(-1).replace(/\s+/g, ' ');
  } catch {
    return '?';
  }
};

function floor(folder) {
  const out = execFileSync(options.floor, [folder, '200'], { encoding: 'utf8' });
  const ways = {};
  for (const line of out.trim().split('\n')) {
    const m = line.match(/^floor (\S+)\s+per_event_us p50=([\d.]+) p99=([\d.]+) mean=([\d.]+)/);
    if (m) ways[m[1]] = { p50: Number(m[2]), p99: Number(m[3]), mean: Number(m[4]) };
  }
  return ways;
}

// tidewire-demo with its own configuration folder and store; resolves once
// it has published its registration.
async function startDemo(mode) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewire-bench-'));
  const jvm = [];
  let storeParent = null;
  if (mode === 'memory') {
    jvm.push('-Dtidewire.loopback.handover=memory');
  } else {
    storeParent = fs.mkdtempSync(path.join(mode === 'disk' ? options.disk : options.tmpfs, 'tidewire-bench-'));
    jvm.push(`-Dtidewire.loopback.store=${path.join(storeParent, 'store')}`);
  }
  const child = spawn(options.demo, ['--info-file', path.join(work, 'info'),
    ...jvm.map((o) => `--jvm-option=${o}`)], {
    env: { ...process.env, XDG_CONFIG_HOME: work }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = fs.createWriteStream(path.join(work, 'log'));
  child.stderr.pipe(log);
  const demo = { child, work, storeParent, lines: readline.createInterface({ input: child.stdout }),
    onMessage: null };
  demo.lines.on('line', (line) => {
    if (line.startsWith('message: ') && demo.onMessage) demo.onMessage(line.slice(9));
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  demo.exited = exited;
  const info = path.join(work, 'info');
  const deadline = Date.now() + 60000;
  while (!fs.existsSync(info) || !fs.readFileSync(info, 'utf8').includes('certificate=')) {
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`the demo did not register: ${fs.readFileSync(path.join(work, 'log'), 'utf8')}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  demo.info = Object.fromEntries(fs.readFileSync(info, 'utf8').trim().split('\n')
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  demo.ca = fs.readFileSync(demo.info.certificate);
  return demo;
}

async function stopDemo(demo) {
  demo.child.kill('SIGTERM');
  await demo.exited;
  fs.rmSync(demo.work, { recursive: true, force: true });
  if (demo.storeParent) fs.rmSync(demo.storeParent, { recursive: true, force: true });
}

function post(agent, demo, body) {
  return new Promise((resolve, reject) => {
    const request = https.request(demo.info.endpoint, {
      method: 'POST', agent, ca: demo.ca,
      headers: { TTL: '60', 'Content-Encoding': 'aes128gcm', 'Content-Length': body.length },
    }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// A text whose aes128gcm body is BODY_SIZE octets: the record's header (86
// octets), the delimiter and the tag (17) around it.
function text(key) {
  return `${key}:`.padEnd(BODY_SIZE - 86 - 17, 'x');
}

// `count` messages from `senders` senders; the rate and delivery times.
async function flow(demo, senders, count, tag) {
  const sent = new Map();
  const latencies = [];
  let delivered = 0;
  let lastDelivery = 0;
  let allDelivered;
  const done = new Promise((resolve) => { allDelivered = resolve; });
  demo.onMessage = (line) => {
    const key = line.slice(0, line.indexOf(':', line.indexOf(':') + 1));
    const start = sent.get(key);
    if (start === undefined) return;
    sent.delete(key);
    lastDelivery = performance.now();
    latencies.push(lastDelivery - start);
    if (++delivered === count) allDelivered();
  };
  const bodies = [];
  const perSender = Math.ceil(count / senders);
  for (let s = 0; s < senders; ++s) {
    bodies.push([]);
    for (let i = 0; i < perSender && s * perSender + i < count; ++i) {
      const key = `${tag}.${s}:${i}`;
      const body = webpush.encrypt(demo.info['public-key'], demo.info['auth-secret'],
        Buffer.from(text(key)), 'aes128gcm').cipherText;
      if (body.length !== BODY_SIZE) throw new Error(`a body of ${body.length} octets`);
      bodies[s].push([key, body]);
    }
  }
  const statuses = {};
  const started = performance.now();
  await Promise.all(bodies.map(async (list) => {
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
    for (const [key, body] of list) {
      sent.set(key, performance.now());
      const status = await post(agent, demo, body);
      statuses[status] = (statuses[status] ?? 0) + 1;
      if (status !== 201) sent.delete(key);
    }
    agent.destroy();
  }));
  const timeout = setTimeout(() => allDelivered(), 60000);
  if (statuses[201] === count) await done;
  clearTimeout(timeout);
  demo.onMessage = null;
  latencies.sort((a, b) => a - b);
  const at = (p) => latencies[Math.min(latencies.length - 1, Math.floor(latencies.length * p))] ?? NaN;
  return {
    delivered, statuses, perSecond: delivered / ((lastDelivery - started) / 1000),
    p50: at(0.5), p99: at(0.99), latencies,
  };
}

// A new sender's first message (its connection, handshake and answer),
// alone and behind `count` connections that each sent the first octets of
// a TLS record and stall, opened settleMs before it.
async function newSenderDelay(demo, count, settleMs) {
  const once = async () => {
    const agent = new https.Agent({ keepAlive: false });
    const body = webpush.encrypt(demo.info['public-key'], demo.info['auth-secret'],
      Buffer.from(text('stall')), 'aes128gcm').cipherText;
    const start = performance.now();
    const status = await post(agent, demo, body);
    agent.destroy();
    return { ms: performance.now() - start, status };
  };
  demo.onMessage = null;
  const alone = await once();
  const url = new URL(demo.info.endpoint);
  const sockets = await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const socket = net.connect({ host: url.hostname, port: Number(url.port) }, () => {
      socket.write(Buffer.from([0x16, 0x03, 0x01, 0x01, 0x00, 0x01]));
      resolve(socket);
    });
    socket.on('error', () => resolve(socket));
  })));
  await new Promise((r) => setTimeout(r, settleMs));
  const behind = await once();
  for (const socket of sockets) socket.destroy();
  return { alone, behind };
}

const load = [loadAverage()];
console.log(`cores ${os.cpus().length}, load average ${load[0]}`);
// The floor is measured before the services start and after every round;
// each figure is the median of those runs.
const floorFolders = [['disk', options.disk], ['tmpfs', options.tmpfs]];
const floorRuns = { disk: [], tmpfs: [] };
const measureFloors = () => {
  for (const [name, folder] of floorFolders) floorRuns[name].push(floor(folder));
};
const medianFloor = (runs) => Object.fromEntries(Object.keys(runs[0]).map((way) => [way,
  Object.fromEntries(['p50', 'p99', 'mean'].map((k) => [k,
    [...runs.map((r) => r[way][k])].sort((a, b) => a - b)[Math.floor(runs.length / 2)]]))]));
const floors = {};
measureFloors();

const results = {};
const modes = options.modes.split(',');
const rounds = Number(options.rounds);
const demos = {};
let stallResult = null;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
try {
  for (const mode of modes) {
    demos[mode] = await startDemo(mode);
    await flow(demos[mode], 1, 50, `${mode}-warm`); // the JIT and the connection
  }
  if (demos.disk) {
    const opened = await newSenderDelay(demos.disk, 128, 0);
    const settled = await newSenderDelay(demos.disk, 128, 1500);
    stallResult = `a new sender's first message (connection, handshake, 201): ${opened.alone.ms.toFixed(0)} ms alone; ` +
      `${settled.behind.ms.toFixed(0)} ms behind 128 handshakes stalled for 1.5 s, ` +
      `${opened.behind.ms.toFixed(0)} ms behind 128 opened just before it (${settled.behind.status}, ${opened.behind.status})`;
  }
  const runs = {}; // mode -> senders -> [result]
  for (let round = 0; round < rounds; ++round) {
    for (const senders of senderCounts) {
      for (const mode of modes) {
        const r = await flow(demos[mode], senders, senders === 1 ? Math.min(messages, 300) : messages,
          `${mode}-${senders}-${round}`);
        ((runs[mode] ??= {})[senders] ??= []).push(r);
      }
    }
    measureFloors();
  }
  for (const [name, folder] of floorFolders) {
    floors[name] = medianFloor(floorRuns[name]);
    const f = floors[name];
    console.log(`floor on ${name} (${folder}: ${fileSystem(folder)}), per event p50 / mean in ms, ` +
      `median of ${floorRuns[name].length} runs: ` +
      Object.entries(f).map(([w, v]) => `${w} ${(v.p50 / 1000).toFixed(3)}/${(v.mean / 1000).toFixed(3)}`).join(', '));
  }
  console.log('\nmode     senders   msg/s   delivery p50 ms   p99 ms   answers');
  for (const mode of modes) {
    results[mode] = {};
    for (const senders of senderCounts) {
      const list = runs[mode][senders];
      const all = list.flatMap((r) => r.latencies).sort((a, b) => a - b);
      const statuses = {};
      for (const r of list) for (const [k, v] of Object.entries(r.statuses)) statuses[k] = (statuses[k] ?? 0) + v;
      const lost = list.reduce((n, r) => n + (r.statuses[201] ?? 0) - r.delivered, 0);
      const r = {
        perSecond: median(list.map((x) => x.perSecond)), p50: median(list.map((x) => x.p50)),
        p99: all[Math.min(all.length - 1, Math.floor(all.length * 0.99))],
      };
      results[mode][senders] = r;
      console.log(`${mode.padEnd(8)} ${String(senders).padStart(7)} ${r.perSecond.toFixed(0).padStart(7)}` +
        ` ${r.p50.toFixed(2).padStart(17)} ${r.p99.toFixed(2).padStart(8)}   ${JSON.stringify(statuses)}` +
        (lost ? ` NOT DELIVERED ${lost}` : ''));
    }
  }
} finally {
  for (const demo of Object.values(demos)) await stopDemo(demo);
}
load.push(loadAverage());

console.log('\nratios (this run):');
for (const mode of ['disk', 'tmpfs']) {
  const r = results[mode];
  const f = floors[mode];
  if (!r || !f) continue;
  const single = f.single.p50 / 1e6; // seconds
  if (r[8] && mode === 'disk') {
    console.log(`  ${mode}: 8 senders, msg/s x floor's s per single event = ` +
      `${(r[8].perSecond * single).toFixed(2)} (goal >= 4)`);
  }
  if (r[1] && mode === 'disk') {
    console.log(`  ${mode}: 1 sender, delivery p50 / floor's p50 for one event = ` +
      `${(r[1].p50 / (f.single.p50 / 1000)).toFixed(2)} (goal <= 1.5); ` +
      `/ the log append's p50 for one event = ${(r[1].p50 / (f.log1.p50 / 1000)).toFixed(2)}`);
    if (results.memory && results.memory[1]) {
      // What storing adds to a push's delivery, HTTPS and decryption left
      // out: the difference of the two medians.
      console.log(`  ${mode}: 1 sender, (delivery p50 stored - in memory) / floor's p50 for one event = ` +
        `${((r[1].p50 - results.memory[1].p50) / (f.single.p50 / 1000)).toFixed(2)}; ` +
        `in memory alone / floor's p50 = ${(results.memory[1].p50 / (f.single.p50 / 1000)).toFixed(2)}`);
    }
  }
  if (r[8] && mode === 'disk' && results.memory && results.memory[8]) {
    console.log(`  ${mode}: 8 senders, in-memory msg/s x floor's s per single event = ` +
      `${(results.memory[8].perSecond * single).toFixed(2)} (what HTTPS and decryption alone allow)`);
  }
  if (results.memory) {
    for (const senders of senderCounts) {
      if (r[senders] && results.memory[senders]) {
        console.log(`  ${mode}: ${senders} sender(s), msg/s stored / in memory = ` +
          `${(r[senders].perSecond / results.memory[senders].perSecond).toFixed(2)}, delivery p50 stored / in memory = ` +
          `${(r[senders].p50 / results.memory[senders].p50).toFixed(2)}`);
      }
    }
  }
}
if (stallResult) console.log(`  ${stallResult}`);
console.log(`load average before ${load[0]}, after ${load[1]}`);
