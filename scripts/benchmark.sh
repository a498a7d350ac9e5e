#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs every benchmark and prints its ratios, each measured in this run:
#  - ContentEncryption::decrypt against the least OpenSSL work of a
#    decryption, and npm http_ece (in one Node.js process) against it;
#  - the fan-out of one message to 1, 10 and 100 live connectors, on the
#    connectors' thread and from another thread, in a JVM;
#  - a push stored first and then taken by a live connector, against the
#    same push handed over in memory (per event, on the build tree's disk);
#  - the time from a broadcast to the handler through the wake process, on
#    the desktop stand-ins of Android and Qt (median of five processes).
# Builds what is missing into build/default (the preset "default") and
# installs the pinned npm packages into build/default/npm. Takes about a
# minute; run it on a machine that is otherwise idle for steadier figures.
set -eu
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
build=build/default
[ -f "$build/CMakeCache.txt" ] || cmake --preset default
cmake --build "$build" --target bench_contentencryption bench_fanout bench_storefirst \
    tst_wakeprocess -j2 >/dev/null
npm_source=tests/contentencryption/npm
cmake -DNPM=npm -DSOURCE_DIR="$npm_source" -DDESTINATION="$build/npm" \
    -P "$npm_source/install.cmake" >/dev/null

echo "== $(uname -m), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/benchmarks/bench_contentencryption" --node "$(command -v node)" \
    --npm-modules "$build/npm/node_modules"
"$build/benchmarks/bench_fanout"
java -cp "$build/tools/loopback/tidewire-loopback.jar:$build/benchmarks/bench_storefirst.jar" \
    org.veltro.tidewire.StoreFirstBenchmark "$build" 2>/dev/null
for i in 1 2 3 4 5; do
    "$build/tests/android-java/tst_wakeprocess" wake 2>/dev/null | sed -n 's/.*wake path (desktop stand-in): \([0-9.]*\) ms/\1/p'
done | sort -n | sed -n '3s/.*/Broadcast to handler through the wake process (desktop stand-in), median of 5: & ms/p'
