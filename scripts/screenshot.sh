#!/usr/bin/env bash
# Takes a screenshot of the client in a virtual X display.
#   scripts/screenshot.sh OUT.png [SECONDS]
# The client's usual environment applies (QUAVEL_SERVICE_HOST, QUAVEL_SERVICE_PORT,
# QUAVEL_CA_BUNDLE, QUAVEL_PREFS...). With nothing running it shows the connection
# error view. QUAVEL_BIN overrides the client binary (default build/src/quavel).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: screenshot.sh OUT.png [SECONDS]}"
wait_s="${2:-4}"
bin="${QUAVEL_BIN:-$root/build/src/quavel}"

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
client=""
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
sleep 1

DISPLAY="$display" "$bin" &
client=$!
sleep "$wait_s"
DISPLAY="$display" import -window root "$out"
echo "screenshot: $out"
