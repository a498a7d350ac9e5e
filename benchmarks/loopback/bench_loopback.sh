#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The loopback push service end to end against the least durable work on
# the same disk, all measured in this one run (see loopbackbench.mjs):
# the floor (storefloor) on the default disk and on tmpfs, then tidewire-demo
# receiving 4 KiB aes128gcm pushes from 1, 8 and 32 concurrent senders, with
# its store on each of the two and with the in-memory hand-over. Prints the
# table, the ratios and the load average it ran at; then the store's own
# cost per event against the floor on both (StoreFirstBenchmark), with
# nothing and with 500 events waiting. Takes a few minutes.
#
#   benchmarks/loopback/bench_loopback.sh [BUILD_DIR [options of loopbackbench.mjs]]
#
# Or: cmake --build build/default --target bench_loopback
#
# BUILD_DIR defaults to build/default; the store's folder on the default
# disk is made inside it (--disk=FOLDER to choose another), the tmpfs one in
# /dev/shm (--tmpfs=FOLDER). Builds tidewire-demo and bench_storefloor and
# installs the pinned npm packages into BUILD_DIR/npm when missing.
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build/default}
[ $# -eq 0 ] || shift
# The CMake target bench_loopback has built them already.
[ -n "${TIDEWIRE_BENCH_BUILT:-}" ] ||
    cmake --build "$build" --target tidewire-demo bench_storefloor bench_storefirst -j2 >/dev/null
cmake -DNPM="$(command -v npm)" -DSOURCE_DIR=tests/contentencryption/npm \
    -DDESTINATION="$build/npm" -P tests/contentencryption/npm/install.cmake >/dev/null
echo "== $(uname -m), $(nproc) cores, commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
node benchmarks/loopback/loopbackbench.mjs --demo="$build/tools/demo/tidewire-demo" \
    --floor="$build/benchmarks/bench_storefloor" --modules="$build/npm/node_modules" \
    --disk="$build" "$@"
tmpfs=/dev/shm
for option in "$@"; do
    case $option in --tmpfs=*) tmpfs=${option#--tmpfs=} ;; esac
done
echo
java -cp "$build/benchmarks/bench_storefirst.jar:$build/tools/loopback/tidewire-loopback.jar" \
    org.veltro.tidewire.StoreFirstBenchmark "$build" "$tmpfs" \
    --floor="$build/benchmarks/bench_storefloor" 2>/dev/null
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
