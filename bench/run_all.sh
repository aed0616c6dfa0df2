#!/bin/sh
# Runs every timing program three times: on the machine as it is, with one core kept busy by
# another process, and with every core kept busy. Prints figures only.
# Usage: bench/run_all.sh [--json] [--no-boost] [build dir] (default: build/default, the default
# preset's)
#   --json      each program also prints its one-line machine-readable summary after its table
#   --no-boost  the final stretch runs at normal priority: the "refused" column
set -eu

opts=""
while [ "${1:-}" = "--json" ] || [ "${1:-}" = "--no-boost" ]; do
    opts="$opts $1"
    shift
done
root=$(cd "$(dirname "$0")/.." && pwd)
bin="${1:-$root/build/default}/bench"
programs="bench_cpu_gaps bench_precise_wait bench_fire_path bench_osc_arrival bench_midi_arrival bench_clock_offset bench_key_arrival"
for b in $programs; do
    [ -x "$bin/$b" ] || { echo "missing $bin/$b: build the bench targets first" >&2; exit 2; }
done

busy=""
stop_busy() {
    [ -z "$busy" ] || kill $busy 2>/dev/null || true
    busy=""
}
trap stop_busy EXIT INT TERM

# Busy loops in separate processes, stopped by their own ids.
start_busy() {
    i=0
    while [ "$i" -lt "$1" ]; do
        sh -c 'while :; do :; done' &
        busy="$busy $!"
        i=$((i + 1))
    done
}

run_set() {
    echo "=== $1 ($(nproc) cores) ==="
    for b in $programs; do
        echo "--- load before $b:$(uptime | sed 's/.*load average//')"
        "$bin/$b" $opts
        echo
    done
}

run_set "as is"

start_busy 1
run_set "one core kept busy"
stop_busy

start_busy "$(nproc)"
run_set "every core kept busy ($(nproc) busy loops)"
stop_busy
