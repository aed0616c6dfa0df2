#!/bin/sh
# Runs the Windows test program under Wine, in a prefix of its own (made on the first run) and,
# without a display, on a private X server. Exit status 77 (the test is skipped) only when Wine
# itself cannot start, always with the reason.
# Usage: run.sh <program.exe> <prefix directory> [case filter]
set -u
exe=$1
prefix=$2
shift 2

skip() {
    echo "SKIPPED: $*"
    exit 77
}

command -v wine >/dev/null 2>&1 || skip "wine is not installed (scripts/setup installs it)"
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko: their installers would ask for a download.
export WINEDLLOVERRIDES="mscoree,mshtml="

xvfb=""
tmp=$(mktemp -d)
cleanup() {
    wineserver -k 2>/dev/null
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ]; then
    command -v Xvfb >/dev/null 2>&1 || skip "no display and no Xvfb to make one"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$tmp/display" 2>/dev/null &
    xvfb=$!
    i=0
    while [ ! -s "$tmp/display" ] && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -s "$tmp/display" ] || skip "Xvfb did not start"
    DISPLAY=":$(cat "$tmp/display")"
    export DISPLAY
fi

if [ ! -f "$prefix/system.reg" ]; then
    echo "making the Wine prefix $prefix (once)"
    wineboot -i >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log"; skip "wineboot failed"; }
fi

wine "$exe" "$@"
