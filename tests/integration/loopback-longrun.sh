#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# A long run of the loopback push service, by hand (not part of the test
# suite): tidewire-demo with its 64 MB heap receives ROUNDS rounds of
# MESSAGES real messages from 8 senders. The first round runs alone; in
# every later one, 200 hostile connections (stalled at every step, and
# silent TLS clients) are opened first. The service's timeout is an hour,
# so that they stay for the whole round unless the bound on connections
# closes them. Prints for each round the rate and latency, the hostile
# connections still open at its end, and the JVM's live heap (after a full
# collection); at the end, ratios measured in this one run, and whether
# every message arrived once and in order at its sender.
#
# With HOSTILE "churn", the hostile connections of every later round are
# 200 TCP connections that reconnect as soon as the service closes them,
# which keeps it at its limit on connections the whole round; "closed" is
# how often it closed one. A sender whose connection is reset fails the
# run. The run ends with the strictness probes: requests that a strict
# server refuses, and a client that asks for TLS renegotiation, with the
# answer each got.
#
#   tests/integration/loopback-longrun.sh [ROUNDS [MESSAGES [HOSTILE]]]
#   (default 25 10000 stalled)
#
# Needs build/default (tidewire-demo) and the npm packages that the tests
# install into build/default/npm.
set -eu
cd "$(dirname "$0")/../.."

rounds=${1:-25}
per_round=${2:-10000}
hostile_kind=${3:-stalled}
total=$((rounds * per_round))
build=build/default
clients=tests/integration/loopbackclients.mjs

cmake --build "$build" --target tidewire-demo -j2 >/dev/null
cmake -DNPM="$(command -v npm)" -DSOURCE_DIR=tests/contentencryption/npm \
    -DDESTINATION="$build/npm" -P tests/contentencryption/npm/install.cmake >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-longrun.XXXXXX")
demo_pid=
cleanup() {
    [ -z "$demo_pid" ] || kill "$demo_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The attach listener lets jcmd in, which -Xrs would otherwise keep out.
XDG_CONFIG_HOME="$work" "$build/tools/demo/tidewire-demo" \
    --info-file "$work/info" --jvm-option=-Dtidewire.loopback.timeout=3600 \
    --jvm-option=-XX:+StartAttachListener >"$work/messages" 2>"$work/log" &
demo_pid=$!
while [ ! -f "$work/info" ]; do
    kill -0 "$demo_pid" 2>/dev/null || { cat "$work/log" >&2; exit 1; }
    sleep 0.2
done
field() { sed -n "s/^$1=//p" "$work/info"; }
endpoint=$(field endpoint)
key=$(field public-key)
auth=$(field auth-secret)
export NODE_EXTRA_CA_CERTS="$(field certificate)"

# The live heap in MB: a full collection, then what the generations use.
heap() {
    jcmd "$demo_pid" GC.run >/dev/null 2>&1 || true
    jcmd "$demo_pid" GC.heap_info 2>/dev/null | awk '/generation/ {
        for (i = 1; i < NF; ++i) if ($i == "used") { v = $(i + 1); sub(/K,?/, "", v); s += v } }
        END { printf "%.1f", s / 1024 }'
}
value() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }

printf '%5s %8s %10s %8s %8s %9s %6s %7s %8s\n' round hostile messages/s median p99 slowest open closed heap
round=0
while [ "$round" -lt "$rounds" ]; do
    stalled=0 idle=0 churn=0
    if [ "$round" -gt 0 ]; then
        if [ "$hostile_kind" = churn ]; then churn=200; else stalled=20 idle=100; fi
    fi
    result=$(node "$clients" "$build/npm/node_modules" flow "$endpoint" --key="$key" \
        --auth="$auth" --stalled=$stalled --idle=$idle --churn=$churn --messages="$per_round" \
        --senders=8 --tag="r$round.")
    case $result in
    *'"errors":[]'*) ;;
    *) echo "round $round failed: $result" >&2; exit 1 ;;
    esac
    rate=$(echo "$result" | value perSecond)
    if [ "$round" -eq 0 ]; then base_rate=$rate; else hostile_rates="${hostile_rates:-} $rate"; fi
    live=$(heap)
    [ "$round" -ne 1 ] || first_heap=$live
    printf '%5d %8d %10d %6dms %6dms %7dms %6d %7d %6sMB\n' "$round" $((stalled * 5 + idle + churn)) \
        "$rate" "$(echo "$result" | value medianMs)" "$(echo "$result" | value p99Ms)" \
        "$(echo "$result" | value slowestMs)" "$(echo "$result" | value stillOpen)" \
        "$(echo "$result" | value churnClosed)" "$live"
    round=$((round + 1))
done

# Strictness: each request once, on a connection of its own.
echo
for case in 'no Host' 'two Host fields' 'empty Transfer-Encoding' 'chunk size with a space' \
    'chunk size after a space' 'chunk size with a control character' \
    'chunk extension with a control character'; do
    printf '%-42s %s\n' "$case" "$(node "$clients" "$build/npm/node_modules" refused "$endpoint" \
        --key="$key" --auth="$auth" --case="$case")"
done
printf '%-42s %s\n' 'TLS renegotiation' "$(node "$clients" "$build/npm/node_modules" renegotiate \
    "$endpoint" --key="$key" --auth="$auth")"

# The last messages may still be on their way to the demo's output.
count() { grep -c '^message: ' "$work/messages" || true; }
deadline=$(($(date +%s) + 60))
while [ "$(count)" -lt "$total" ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.2; done
status=0
kill "$demo_pid"
wait "$demo_pid" || status=$?
demo_pid=
received=$(count)
duplicates=$(grep '^message: ' "$work/messages" | sort | uniq -d | wc -l)
# In order at each sender: the numbers of "rR.S:N" rise by one.
out_of_order=$(sed -n 's/^message: \(r[0-9]*\.[0-9]*\):\([0-9]*\)$/\1 \2/p' "$work/messages" |
    awk '{ if ($1 in next_n && $2 != next_n[$1]) bad++; next_n[$1] = $2 + 1 } END { print bad + 0 }')
echo
echo "messages: $total sent, $received received, $duplicates duplicated, $out_of_order out of order; demo exit status $status"
if [ "$rounds" -gt 1 ]; then
    echo "$hostile_rates" | awk -v base="$base_rate" -v kind="$hostile_kind" '{ for (i = 1; i <= NF; ++i) sum += $i
        printf "mean rate with 200 hostile connections (%s) / rate alone: %.2f\n", kind, sum / NF / base }'
    echo "live heap after the last round / after round 1: $live MB / $first_heap MB"
fi
[ "$status" -eq 0 ] && [ "$received" -eq "$total" ] && [ "$duplicates" -eq 0 ] && [ "$out_of_order" -eq 0 ]
