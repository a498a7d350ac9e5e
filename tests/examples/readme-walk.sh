#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# A new user's way from a clone to a push in an app of their own, as the
# README's "Your own app in ten minutes" writes it: set-up, the library
# preset, the install, the two examples copied out of the tree and built
# against the installed package, web-push from npm, and one encrypted push
# into each example. Prints the time of each step and the total.
#
# Meant for a fresh Debian 12 or 13 (a new container or chroot), run from
# the clone's root. It works in WALK_HOME (default: a new temporary
# folder), so it leaves $HOME alone. The QML example runs with QT_QPA_PLATFORM=offscreen
# when there is no display.
set -euo pipefail
cd "$(dirname "$0")/../.."
home=${WALK_HOME:-$(mktemp -d)}
start=$(date +%s)
last=$start
step() {
    local now
    now=$(date +%s)
    printf 'walk: %-34s %4d s  (total %4d s)\n' "$1" $((now - last)) $((now - start))
    last=$now
}

# 1. Install the library.
scripts/setup-debian.sh
step "set-up"
cmake --workflow --preset library >/dev/null
step "library preset"
cmake --install build/library --prefix "$home/tidewire" >/dev/null
step "install"

# 3. (ahead of 2, as a user would do once) web-push, the application server.
mkdir -p "$home/server"
(cd "$home/server" && npm install --no-audit --no-fund --loglevel=error web-push >/dev/null)
webpush=$home/server/node_modules/.bin/web-push
step "npm install web-push"

[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen

# The value of "key: value" in the app's output, once it is there.
wait_for() {
    local key=$1 log=$2 pid=$3 i
    for i in $(seq 1 600); do
        if grep -q "$key: " "$log"; then
            grep -m1 "$key: " "$log" | sed "s/^.*$key: //"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    echo "walk: no \"$key\" from the app; its output:" >&2
    cat "$log" >&2
    return 1
}

# 2. and 3. for each example: copy, build, run, push.
for example in cpp qml; do
    app=$home/pushapp-$example
    rm -rf "$app"
    cp -r "examples/$example" "$app"
    (cd "$app" && cmake -S . -B build -DCMAKE_PREFIX_PATH="$home/tidewire" >/dev/null \
        && cmake --build build >/dev/null)
    step "build the $example example"

    binary=$app/build/pushexample
    [ "$example" = cpp ] || binary=$app/build/pushexample-qml
    log=$app/run.log
    (cd "$home" && exec "$binary") >"$log" 2>&1 &
    pid=$!
    trap 'kill $pid 2>/dev/null || true' EXIT
    certificate=$(wait_for certificate "$log" "$pid")
    subscription=$(wait_for subscription "$log" "$pid")
    field() { node -e 'const s = JSON.parse(process.argv[1]); console.log(process.argv[2].split(".").reduce((o, k) => o[k], s))' "$subscription" "$1"; }
    NODE_EXTRA_CA_CERTS=$certificate "$webpush" send-notification --endpoint="$(field endpoint)" \
        --key="$(field keys.p256dh)" --auth="$(field keys.auth)" --payload="Hello from the walk" >/dev/null
    message=$(wait_for message "$log" "$pid")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    trap - EXIT
    [ "$message" = "Hello from the walk" ] || { echo "walk: the $example example got: $message" >&2; exit 1; }
    step "push into the $example example"
done
echo "walk: done in $(( $(date +%s) - start )) s"
