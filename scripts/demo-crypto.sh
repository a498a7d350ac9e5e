#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Web Push content encryption, end to end on this machine:
#  1. tidewire-tool makes a key set, as an application would with
#     ContentEncryption::generateKeys();
#  2. the npm package web-push, standing in for an application server,
#     encrypts a message for its public key and auth secret;
#  3. tidewire-tool decrypts the message body;
#  4. tidewire-tool decrypts the worked example of RFC 8291, section 5.
# Builds what is missing into build/default (the preset "default") and
# installs the pinned npm packages into build/default/npm.
set -eu
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
build=build/default
[ -f "$build/CMakeCache.txt" ] || cmake --preset default
cmake --build "$build" --target tidewire-tool -j2 >/dev/null
tool="$build/tools/tidewire-tool/tidewire-tool"
npm_source=tests/contentencryption/npm
cmake -DNPM=npm -DSOURCE_DIR="$npm_source" -DDESTINATION="$build/npm" \
    -P "$npm_source/install.cmake"

base64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
field() { sed -n "s/^$1 *[:=] *//p"; }

echo "== 1. A key set from tidewire-tool keygen"
keys=$("$tool" keygen)
echo "$keys" | sed 's/^\(private-key: .\{6\}\).*/\1... (kept secret)/'
public_key=$(echo "$keys" | field public-key)
auth_secret=$(echo "$keys" | field auth-secret)
private_key=$(echo "$keys" | field private-key)

message="Hello from an application server, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "== 2. web-push encrypts \"$message\""
body=$(printf '%s' "$message" | node "$npm_source/interop.mjs" "$build/npm/node_modules" \
    encrypt web-push "$public_key" "$auth_secret" | base64url)
echo "aes128gcm body, base64url: $body"

echo "== 3. tidewire-tool decrypts it"
decrypted=$(echo "$body" | "$tool" decrypt --base64url --public-key "$public_key" \
    --private-key "$private_key" --auth-secret "$auth_secret")
echo "$decrypted"
[ "$decrypted" = "$message" ] || { echo "demo: the content differs" >&2; exit 1; }

echo "== 4. tidewire-tool decrypts the RFC 8291 example"
example=tests/data/rfc8291-example.txt
field body < "$example" | "$tool" decrypt --base64url \
    --public-key "$(field ua_public < "$example")" \
    --private-key "$(field ua_private < "$example")" \
    --auth-secret "$(field auth_secret < "$example")"
echo
echo "demo: OK"
