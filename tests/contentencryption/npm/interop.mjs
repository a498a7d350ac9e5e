// SPDX-License-Identifier: LGPL-2.1-or-later
// Web Push encryption and decryption by independent stacks, for the
// interoperability tests. Message bodies and contents are raw octets on
// standard input and output; keys are base64url arguments.
//
//   node interop.mjs NODE_MODULES encrypt web-push PUBLIC_KEY AUTH_SECRET
//   node interop.mjs NODE_MODULES encrypt http_ece PUBLIC_KEY AUTH_SECRET [PAD [RS]]
//   node interop.mjs NODE_MODULES decrypt PRIVATE_KEY AUTH_SECRET
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, mode, ...args] = process.argv.slice(2);
// Resolve the packages from the given node_modules, wherever this file is.
const require = createRequire(path.join(path.resolve(modules), '..', 'resolver.cjs'));
const ece = require('http_ece');
const input = fs.readFileSync(0);

let output;
if (mode === 'encrypt' && args[0] === 'web-push') {
  const webpush = await import(pathToFileURL(require.resolve('web-push')).href);
  output = webpush.encrypt(args[1], args[2], input, 'aes128gcm').cipherText;
} else if (mode === 'encrypt' && args[0] === 'http_ece') {
  const sender = crypto.createECDH('prime256v1');
  sender.generateKeys();
  output = ece.encrypt(input, {
    version: 'aes128gcm',
    rs: Number(args[4] ?? 4096),
    dh: args[1],
    authSecret: args[2],
    privateKey: sender,
    pad: Number(args[3] ?? 0),
  });
} else if (mode === 'decrypt') {
  const receiver = crypto.createECDH('prime256v1');
  receiver.setPrivateKey(Buffer.from(args[0], 'base64url'));
  output = ece.decrypt(input, { version: 'aes128gcm', privateKey: receiver, authSecret: args[1] });
} else {
  console.error('usage: node interop.mjs NODE_MODULES (encrypt (web-push|http_ece) PUBLIC_KEY '
    + 'AUTH_SECRET [PAD [RS]] | decrypt PRIVATE_KEY AUTH_SECRET)');
  process.exit(2);
}
process.stdout.write(output);
