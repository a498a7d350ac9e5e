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

# The private keys stay in files that only this user can read: a key on a
# command line is visible to every user of the machine.
umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-demo-crypto.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== 1. A key set from tidewire-tool keygen, kept in a file"
"$tool" keygen >"$work/keys"
sed 's/^\(private-key: .\{6\}\).*/\1... (kept secret)/' "$work/keys"
public_key=$(field public-key <"$work/keys")
auth_secret=$(field auth-secret <"$work/keys")

message="Hello from an application server, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "== 2. web-push encrypts \"$message\""
body=$(printf '%s' "$message" | node "$npm_source/interop.mjs" "$build/npm/node_modules" \
    encrypt web-push "$public_key" "$auth_secret" | base64url)
echo "aes128gcm body, base64url: $body"

echo "== 3. tidewire-tool decrypts it"
decrypted=$(echo "$body" | "$tool" decrypt --base64url --key-file "$work/keys")
echo "$decrypted"
[ "$decrypted" = "$message" ] || { echo "demo: the content differs" >&2; exit 1; }

echo "== 4. tidewire-tool decrypts the RFC 8291 example"
example=tests/data/rfc8291-example.txt
printf 'private-key: %s\nauth-secret: %s\n' "$(field ua_private <"$example")" \
    "$(field auth_secret <"$example")" >"$work/rfc-keys"
field body <"$example" | "$tool" decrypt --base64url \
    --public-key "$(field ua_public <"$example")" --key-file "$work/rfc-keys"
echo
echo "demo: OK"
