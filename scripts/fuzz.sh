#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the libFuzzer targets (the preset "fuzz": clang 14, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every target for SECONDS, one
# after the other, one job each.
#   scripts/fuzz.sh [SECONDS [TARGET...]]     SECONDS defaults to 60;
#                                             TARGET is e.g. fuzz_decrypt
# Each target starts from its committed corpus (fuzz/corpus/NAME) and keeps
# what it finds in build/fuzz/run/corpus/NAME, which later runs go on from.
# An input that fails is written to build/fuzz/run/artifacts/NAME/; once the
# fault is fixed, commit it to fuzz/regressions/NAME/, where the test
# command replays it (the CTest test fuzz_NAME). The log of each run is
# build/fuzz/run/NAME.log. Exit status 1 if a target failed.
# FUZZ_FLAGS adds libFuzzer options, e.g. FUZZ_FLAGS=-runs=10000000 to stop
# each target after ten million executions if that comes first.
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-fuzz_decrypt fuzz_keyset fuzz_clientstate}

scripts/setup-debian.sh
# clang 14 with libFuzzer's runtime, from Debian, if missing.
need=""
command -v clang++-14 >/dev/null 2>&1 || need="$need clang-14"
dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "install ok installed" \
    || need="$need libclang-rt-14-dev"
if [ -n "$need" ]; then
    echo "Installing:$need"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $need
fi

[ -f build/fuzz/CMakeCache.txt ] || cmake --preset fuzz
cmake --build --preset fuzz >/dev/null

run=build/fuzz/run
mkdir -p "$run"
# The state-file target writes files: on a memory file system they cost no
# disk synchronisation.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# AddressSanitizer records a stack for every allocation, unwinding by frame
# pointers; in Qt and OpenSSL, built without them, it reads stray words as
# return addresses, so that nearly every stack is a new one to its stack
# store, which grows with every input until the fuzzer's memory limit ends
# a long run. Two frames, the allocating function and its caller, keep it
# bounded; the stacks of faults themselves are not affected.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=2}"

status=0
summary=""
for target in $targets; do
    name=${target#fuzz_}
    [ -x "build/fuzz/fuzz/$target" ] || { echo "fuzz: no target $target" >&2; exit 2; }
    mkdir -p "$run/corpus/$name" "$run/artifacts/$name"
    echo "== $target for $seconds s (log: $run/$target.log)"
    # shellcheck disable=SC2086 # FUZZ_FLAGS holds several options
    if "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 ${FUZZ_FLAGS:-} \
        -artifact_prefix="$run/artifacts/$name/" \
        "$run/corpus/$name" "fuzz/corpus/$name" >"$run/$target.log" 2>&1; then
        result=ok
    else
        result="FAILED, input in $run/artifacts/$name/"
        status=1
        grep -E "ERROR|SUMMARY|Test unit written" "$run/$target.log" | head -5 >&2 || true
    fi
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$target.log")
    time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$run/$target.log")
    coverage=$(grep -E '^#[0-9]+' "$run/$target.log" | tail -1 \
        | sed -n 's/.*\(cov: [0-9]* ft: [0-9]*\).*/\1/p')
    line="$target: ${executions:-?} executions in ${time:-?} s, ${coverage:-no coverage}: $result"
    echo "$line"
    summary="$summary$line
"
done
echo "== summary"
printf '%s' "$summary"
exit $status
