#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs every benchmark and prints its ratios, each measured in this run:
#  - ContentEncryption::decrypt against the least OpenSSL work of a
#    decryption, and npm http_ece (in one Node.js process) against it;
#  - the fan-out of one message to 1, 10 and 100 live connectors, on the
#    connectors' thread and from another thread, in a JVM.
# Builds what is missing into build/default (the preset "default") and
# installs the pinned npm packages into build/default/npm. Takes about a
# minute; run it on a machine that is otherwise idle for steadier figures.
set -eu
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
build=build/default
[ -f "$build/CMakeCache.txt" ] || cmake --preset default
cmake --build "$build" --target bench_contentencryption bench_fanout -j2 >/dev/null
npm_source=tests/contentencryption/npm
cmake -DNPM=npm -DSOURCE_DIR="$npm_source" -DDESTINATION="$build/npm" \
    -P "$npm_source/install.cmake" >/dev/null

echo "== $(uname -m), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/benchmarks/bench_contentencryption" --node "$(command -v node)" \
    --npm-modules "$build/npm/node_modules"
"$build/benchmarks/bench_fanout"
