#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the client, the service and the
# tests (ccache when present), then runs CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUAVEL_BUILD_DIR:-$root/build}"

"$root/scripts/bootstrap.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
ctest --output-on-failure --timeout 600 "$@"
