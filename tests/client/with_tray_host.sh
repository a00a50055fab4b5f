#!/usr/bin/env bash
# Runs a test program on its own virtual X display with a stand-alone tray host, and
# stops both afterwards.   with_tray_host.sh PROGRAM [ARGS...]
set -u
display=""
for n in $(seq 120 180); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display" >&2; exit 1; }

Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $tray $xvfb 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
DISPLAY="$display" trayer --edge top --align right --widthtype pixel --width 120 --height 40 \
  --SetDockType false --SetPartialStrut false --transparent false >/dev/null 2>&1 &
tray=$!
sleep 1
DISPLAY="$display" QT_QPA_PLATFORM=xcb "$@"
