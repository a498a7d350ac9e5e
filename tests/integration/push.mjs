// SPDX-License-Identifier: LGPL-2.1-or-later
// Sends one request to a push service as an application server would, and
// prints the answer as one JSON line: {"status", "location", "allow",
// "body"}, where "body" is what was sent, in base64url.
//
//   node push.mjs NODE_MODULES URL [--method=POST] [--raw=OCTETS]
//   node push.mjs NODE_MODULES URL --key=P256DH --auth=AUTH --payload=BASE64URL [--tamper]
//
// --raw sends that many octets of a fixed pattern; --key encrypts the payload
// with web-push for that client ("aes128gcm", RFC 8291), and --tamper then
// flips one bit of the ciphertext, which the receiver's AEAD must catch.
// The service's certificate is trusted through NODE_EXTRA_CA_CERTS.
import https from 'node:https';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    method: { type: 'string', default: 'POST' },
    raw: { type: 'string' },
    key: { type: 'string' },
    auth: { type: 'string' },
    payload: { type: 'string', default: '' },
    tamper: { type: 'boolean', default: false },
  },
});
const [modules, url] = positionals;
if (!modules || !url) {
  console.error('usage: node push.mjs NODE_MODULES URL [--method=M] [--raw=N | --key=K --auth=A --payload=P [--tamper]]');
  process.exit(2);
}

const headers = { TTL: '60', 'Content-Type': 'application/octet-stream' };
let body = Buffer.alloc(0);
if (options.key) {
  // Resolve the packages from the given node_modules, wherever this file is.
  const require = createRequire(path.join(path.resolve(modules), '..', 'resolver.cjs'));
  const webpush = await import(pathToFileURL(require.resolve('web-push')).href);
  body = webpush.encrypt(options.key, options.auth, Buffer.from(options.payload, 'base64url'),
    'aes128gcm').cipherText;
  headers['Content-Encoding'] = 'aes128gcm';
  if (options.tamper) {
    const header = 86; // salt, record size, key id length, sender key (RFC 8291, section 4)
    body[header + Math.floor((body.length - header) / 2)] ^= 0x01;
  }
} else if (options.raw) {
  body = Buffer.alloc(Number(options.raw));
  for (let i = 0; i < body.length; ++i) {
    body[i] = (i * 7 + 3) & 0xff;
  }
}
headers['Content-Length'] = String(body.length);

const request = https.request(url, { method: options.method, headers }, (response) => {
  response.resume();
  response.on('end', () => {
    console.log(JSON.stringify({
      status: response.statusCode,
      location: response.headers.location ?? null,
      allow: response.headers.allow ?? null,
      body: body.toString('base64url'),
    }));
  });
});
request.on('error', (error) => {
  console.log(JSON.stringify({ error: String(error) }));
  process.exit(1);
});
request.end(options.method === 'GET' || options.method === 'HEAD' ? undefined : body);
