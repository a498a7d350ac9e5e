#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# A push message from an application server to the decrypted text, on this
# machine:
#  1. builds tidewire-demo and the loopback distributor (preset "default");
#  2. installs the pinned npm packages (web-push) into build/default/npm;
#  3. starts tidewire-demo in the background: a JVM with the loopback
#     distributor in the process, a Connector that registers with it and
#     prints its endpoint and Web Push keys;
#  4. web-push send-notification, standing in for an application server,
#     encrypts a message for those keys and posts it to the endpoint;
#  5. tidewire-demo prints the message, decrypted, and ends.
# Run scripts/setup-debian.sh once before. Exits non-zero if a step fails or
# the message has not arrived after TIDEWIRE_DEMO_TIMEOUT seconds (120).
set -eu
cd "$(dirname "$0")/.."

build=build/default
limit=${TIDEWIRE_DEMO_TIMEOUT:-120}
npm_source=tests/contentencryption/npm

step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "demo: $*" >&2
    exit 1
}

for program in cmake c++ javac node npm timeout; do
    command -v "$program" >/dev/null 2>&1 ||
        fail "$program is missing: run scripts/setup-debian.sh first"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-demo.XXXXXX")
demo_pid=
echo_pid=
cleanup() {
    status=$?
    if [ -n "$demo_pid" ]; then
        # SIGTERM: the demo ends cleanly; timeout passes it on.
        kill "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    if [ -n "$echo_pid" ]; then
        wait "$echo_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "1. Building tidewire-demo and the loopback distributor into $build"
[ -f "$build/CMakeCache.txt" ] || cmake --preset default
cmake --build --preset default --target tidewire-demo

step "2. Installing the pinned npm packages (web-push, the application server's side) into $build/npm"
cmake -DNPM="$(command -v npm)" -DSOURCE_DIR="$npm_source" -DDESTINATION="$build/npm" \
    -P "$npm_source/install.cmake"

step "3. Starting tidewire-demo: it runs the loopback distributor in a JVM, registers a Connector and waits for one message"
# The demo keeps its registration in the build tree, not in ~/.config: a
# second run of this script renews it.
mkdir -p "$build/demo-config"
XDG_CONFIG_HOME="$PWD/$build/demo-config" timeout --kill-after=10 "$limit" \
    "$build/tools/demo/tidewire-demo" --count 1 --info-file "$work/info" >"$work/log" 2>&1 &
demo_pid=$!
# Shows what the demo prints while it runs; ends with it.
tail -n +1 -f --pid="$demo_pid" "$work/log" | sed -u 's/^/   demo | /' &
echo_pid=$!

deadline=$(($(date +%s) + limit))
waiting() {
    kill -0 "$demo_pid" 2>/dev/null || fail "tidewire-demo ended early (see its output above)"
    [ "$(date +%s)" -lt "$deadline" ] || fail "$1 after ${limit} seconds"
    sleep 0.2
}
# Written once registered, whole.
while [ ! -f "$work/info" ]; do waiting "no registration"; done
field() { sed -n "s/^$1=//p" "$work/info"; }
endpoint=$(field endpoint)
public_key=$(field public-key)
auth_secret=$(field auth-secret)
certificate=$(field certificate)

message="Hello from an application server, $(date -u +%H:%M:%S) UTC"
step "4. web-push send-notification encrypts \"$message\" for the public key and auth secret (RFC 8291) and posts it to the endpoint"
echo "   endpoint: $endpoint"
echo "   (web-push trusts the loopback service's certificate through NODE_EXTRA_CA_CERTS)"
# The command exits with 0 also when sending fails; its output tells.
sent=$(NODE_EXTRA_CA_CERTS="$certificate" "$build/npm/node_modules/.bin/web-push" send-notification \
    --endpoint="$endpoint" --key="$public_key" --auth="$auth_secret" --payload="$message" 2>&1) || true
echo "$sent" | sed 's/^/   web-push | /'
case $sent in
*"Push message sent."*) ;;
*) fail "web-push could not send the message" ;;
esac

step "5. Waiting for tidewire-demo to decrypt and print the message"
while ! grep -qxF "message: $message" "$work/log"; do waiting "the message has not arrived"; done
demo_status=0
wait "$demo_pid" || demo_status=$?
demo_pid=
wait "$echo_pid" || true
echo_pid=
[ "$demo_status" -eq 0 ] || fail "tidewire-demo ended with status $demo_status"
echo
echo "demo: OK: the application server's message arrived, decrypted: \"$message\""
