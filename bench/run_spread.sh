#!/bin/sh
# The spread table: bench_spread for 2, 3 and 4 agents with 0, 5 and 15 ms of jitter on the
# clock answers' way back, then 3 agents with 5 ms on the way out, on both ways, and with 5 ms
# back from a server that reads its clock 0.5 ms late. Prints `uptime` before each run.
# Usage: bench/run_spread.sh [--json] [--seconds S] [build dir] (default: build/default)
set -eu

opts=""
seconds=150
while [ $# -gt 0 ]; do
    case "$1" in
        --json) opts="$opts --json"; shift ;;
        --seconds) seconds="$2"; shift 2 ;;
        *) break ;;
    esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
bench="${1:-$root/build/default}/bench/bench_spread"
[ -x "$bench" ] || { echo "missing $bench: build the bench_spread target first" >&2; exit 2; }

run() {
    echo "== bench_spread $*"
    uptime
    "$bench" --seconds "$seconds" --warmup-s 60 --period-ms 1000 $opts "$@"
    echo
}
for jitter in 0 5 15; do
    for agents in 2 3 4; do
        run --agents "$agents" --jitter-ms "$jitter"
    done
done
run --agents 3 --jitter-out-ms 5
run --agents 3 --jitter-ms 5 --jitter-out-ms 5
run --agents 3 --jitter-ms 5 --stamp-delay-ms 0.5
