#!/bin/sh
# Runs every timing program twice: on the machine as it is, then with one core kept busy by
# another process. Prints figures only.
# Usage: bench/run_all.sh [build dir] (default: build/default, the default preset's)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
bin="${1:-$root/build/default}/bench"
for b in bench_precise_wait bench_fire_path bench_clock_offset; do
    [ -x "$bin/$b" ] || { echo "missing $bin/$b: build the bench targets first" >&2; exit 2; }
done

run_set() {
    echo "=== $1 ($(nproc) cores) ==="
    for b in bench_precise_wait bench_fire_path bench_clock_offset; do
        echo "--- load before $b:$(uptime | sed 's/.*load average//')"
        "$bin/$b"
        echo
    done
}

run_set "as is"

# One busy loop in a separate process; stopped by its own id on any exit.
sh -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy" 2>/dev/null || true' EXIT INT TERM
run_set "one core kept busy by pid $busy"
