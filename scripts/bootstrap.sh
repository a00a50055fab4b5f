#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Quavel need.
# Idempotent: packages already present are skipped, and apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git openssl ca-certificates
  # Qt 6 and QML modules
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-httpserver-dev qt6-websockets-dev qt6-multimedia-dev qt6-5compat-dev qt6-tools-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-dialogs
  qml6-module-qtquick-layouts qml6-module-qtquick-shapes qml6-module-qtquick-templates
  qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qttest
  qml6-module-qt-labs-folderlistmodel qml6-module-qt5compat-graphicaleffects
  qml6-module-qtwebsockets qml6-module-qtmultimedia
  libqt6sql6-sqlite libqt6svg6 qt6-svg-dev
  # coroutines over Qt
  qcoro-qt6-dev
  # fonts (Persian fallback)
  fonts-noto-core
  # test and screenshot tools
  xvfb xauth x11-apps xdotool imagemagick
  # a stand-alone system tray host for the tray tests
  trayer
  # reference service: OpenSSL crypto, PostgreSQL driver, TURN relay, run script probes
  libssl-dev libqt6sql6-psql coturn curl
  # WebRTC engine: GStreamer webrtcbin + libnice, Opus, VP8, webrtcdsp, PulseAudio, X11 capture;
  # coturn, PulseAudio and the openssl CLI for its end-to-end tests
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev libx11-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  gstreamer1.0-pulseaudio gstreamer1.0-x gstreamer1.0-tools
  coturn pulseaudio pulseaudio-utils
  # a standard browser peer for the interop test: headless Chromium, certutil to trust the test CA
  chromium libnss3-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "bootstrap: installing ${#missing[@]} package(s): ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "bootstrap: all packages present"
fi
