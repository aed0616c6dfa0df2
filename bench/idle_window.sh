#!/usr/bin/env bash
# Idle CPU (averaged over the given seconds, a minute by default) and resident memory of a
# window joined to a loopback room server, with the updater's periodic thread running. The room
# server runs in a process of its own, so only the agent is measured. Under a real X server
# (Xvfb) when xvfb-run is installed, else on Qt's offscreen platform. Beside the totals: CPU,
# wake-ups and pre-emptions by thread, the UI thread's events by kind and receiver, the pump's
# ticks, the allocations (counted by bench/alloc_count.c, preloaded when a C compiler is at
# hand) and resident memory by mapping.
#   bench/idle_window.sh [seconds [settle]]
# The measured time starts `settle` seconds (2) after the join: the first 30 s hold the clock's
# warm-up rounds, a burst of ten answers every 5 s; after them a round comes every 30 s.
# VELANTO_BUILD_DIR names an already configured build to use instead of build/default.
# Targets: at most 0.15 % of one core, at most 45 MB resident, shown within 150 ms.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELANTO_BUILD_DIR:-$root/build/default}"
seconds="${1:-60}"
settle="${2:-2}"

cmake --build "$build" --target velanto_window_shots >/dev/null
shots="$build/tests/gui/velanto_window_shots"
preload=()
if command -v cc >/dev/null 2>&1; then
  cc -O2 -shared -fPIC -o "$build/bench/alloc_count.so" "$root/bench/alloc_count.c"
  preload=(env "LD_PRELOAD=$build/bench/alloc_count.so")
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if command -v xvfb-run >/dev/null 2>&1; then
  echo "platform: xcb under Xvfb"
  QT_QPA_PLATFORM=xcb xvfb-run -a "${preload[@]}" "$shots" measure "$seconds" "$settle"
else
  echo "platform: offscreen"
  QT_QPA_PLATFORM=offscreen "${preload[@]}" "$shots" measure "$seconds" "$settle"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
