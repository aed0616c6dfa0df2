#!/usr/bin/env bash
# Idle CPU (averaged over the given seconds, a minute by default) and resident memory of a
# window joined to a loopback room server, with the updater's periodic thread running. The room
# server runs in a process of its own, so only the agent is measured. Under a real X server
# (Xvfb) when xvfb-run is installed, else on Qt's offscreen platform.
#   bench/idle_window.sh [seconds]
# VELANTO_BUILD_DIR names an already configured build to use instead of build/default.
# Targets: at most 1 % of one core, at most 80 MB resident.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELANTO_BUILD_DIR:-$root/build/default}"
seconds="${1:-60}"

cmake --build "$build" --target velanto_window_shots >/dev/null
shots="$build/tests/gui/velanto_window_shots"
if command -v xvfb-run >/dev/null 2>&1; then
  echo "platform: xcb under Xvfb"
  QT_QPA_PLATFORM=xcb xvfb-run -a "$shots" measure "$seconds"
else
  echo "platform: offscreen"
  QT_QPA_PLATFORM=offscreen "$shots" measure "$seconds"
fi
