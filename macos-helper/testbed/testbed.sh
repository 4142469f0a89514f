#!/bin/sh
# testbed.sh: a private desktop for the window-service tests.
#
#   testbed.sh [WIDTHxHEIGHT]     the screen's size, 1280x800 by default
#
# Starts Xvfb on a free display, a session bus, the AT-SPI bus and openbox,
# prints the environment the tests must use, one KEY=VALUE per line, then
# the line "ready". It tears everything down when its standard input ends
# (the test closes it, or dies) and leaves nothing running.
set -u
size=${1:-1280x800}
work=$(mktemp -d)
pids=""
# The processes started here and everything they started (the AT-SPI
# launcher starts its own bus, which starts the registry).
descendants() {
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$c"
    descendants "$c"
  done
}
cleanup() {
  all=""
  for p in $pids; do all="$all $(descendants "$p") $p"; done
  for p in $all; do kill "$p" 2>/dev/null; done
  for p in $pids; do wait "$p" 2>/dev/null; done
  i=0
  while [ $i -lt 60 ]; do
    alive=""
    for p in $all; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.05; i=$((i + 1))
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

Xvfb -displayfd 5 -screen 0 "${size}x24" -nolisten tcp -noreset 5>"$work/display" 2>/dev/null &
pids="$!"
i=0
while [ ! -s "$work/display" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY

dbus-daemon --session --nofork --print-address=6 6>"$work/bus" 2>/dev/null &
pids="$! $pids"
i=0
while [ ! -s "$work/bus" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS

/usr/libexec/at-spi-bus-launcher --launch-immediately 2>/dev/null &
pids="$! $pids"

openbox --sm-disable 2>/dev/null &
pids="$! $pids"
i=0
while ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && [ $i -lt 100 ]; do
  sleep 0.05; i=$((i + 1))
done

echo "DISPLAY=$DISPLAY"
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo ready
cat >/dev/null
