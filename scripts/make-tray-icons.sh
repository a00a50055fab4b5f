#!/usr/bin/env bash
# Draws the three tray icons (a microphone on a coloured disc) with ImageMagick:
# assets/tray/{tray_idle,tray_active,tray_muted}.{png,ico}. The results are committed;
# run this only to change the pictures.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/assets/tray"
mkdir -p "$out"

draw() { # name disc-colour glyph-colour
  local name=$1 disc=$2 ink=$3
  convert -size 256x256 xc:none \
    -fill "$disc" -draw "circle 128,128 128,8" \
    -fill "$ink" -draw "roundrectangle 100,52 156,150 28,28" \
    -fill none -stroke "$ink" -strokewidth 14 -draw "ellipse 128,122 56,56 0,180" \
    -draw "line 128,178 128,206" -draw "line 96,206 160,206" \
    "$out/$name.png"
  convert "$out/$name.png" -define icon:auto-resize=64,48,32,16 "$out/$name.ico"
  convert "$out/$name.png" -resize 64x64 "$out/$name.png"
}

draw tray_idle "#ECECEC" "#0A0A0B"
draw tray_active "#22C55E" "#FFFFFF"
draw tray_muted "#EF4444" "#FFFFFF"
echo "tray icons written to $out"
