// SPDX-License-Identifier: LGPL-2.1-or-later
// npm http_ece decrypting one Web Push message again and again, for
// bench_contentencryption, which starts this once:
//
//   node httpece.mjs NODE_MODULES
//
// The first line on standard input holds the receiver's private key, its
// auth secret, the message body and the content it must decrypt to, in
// base64url. The answer is "ready NODE_VERSION". Each further line holds a
// number of calls; the answer is the CPU time in nanoseconds that those
// calls took (the process's: Node.js has no clock for one thread).
// The receiver's key object is made once, as an application server that
// decrypts would keep it.
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const [modules] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modules), '..', 'resolver.cjs'));
const ece = require('http_ece');

const lines = readline.createInterface({ input: process.stdin, terminal: false });
let params;
let body;
for await (const line of lines) {
  if (!params) {
    const [privateKey, authSecret, message, content] = line.trim().split(' ');
    const receiver = crypto.createECDH('prime256v1');
    receiver.setPrivateKey(Buffer.from(privateKey, 'base64url'));
    params = { version: 'aes128gcm', privateKey: receiver, authSecret };
    body = Buffer.from(message, 'base64url');
    if (!ece.decrypt(body, params).equals(Buffer.from(content, 'base64url'))) {
      console.error('httpece.mjs: http_ece decrypts the message to something else');
      process.exit(1);
    }
    process.stdout.write(`ready ${process.versions.node}\n`);
    continue;
  }
  const calls = Number(line);
  const start = process.cpuUsage();
  for (let i = 0; i < calls; ++i)
    ece.decrypt(body, params);
  const used = process.cpuUsage(start);
  process.stdout.write(`${(used.user + used.system) * 1000}\n`);
}
