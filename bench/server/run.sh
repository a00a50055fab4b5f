#!/usr/bin/env bash
# Fan-out benchmark of the service: 1,000 WebSocket members in 125 rooms on loopback.
# The service is pinned to CPU 0 and the load generator to CPU 1, so the figures are for
# one service core. Usage: bench/server/run.sh [--members N] [--seconds S]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${QUAVEL_BUILD_DIR:-$root/build}"
work="$(mktemp -d)"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

cmake --build "$build" --target quavel-server >/dev/null
cmake -S "$root/bench/server" -B "$build/bench-server" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/bench-server" >/dev/null
"$root/scripts/dev-certs.sh" "$work/certs" >/dev/null
cat > "$work/bench.ini" <<INI
[server]
listen=127.0.0.1
port=0
data=$work/data
cert=$work/certs/server.pem
key=$work/certs/server.key
[security]
pbkdf2_iterations=1000
INI

pin_server=() pin_client=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then pin_server=(taskset -c 0); pin_client=(taskset -c 1); fi
# On a shared machine other work would preempt the pinned processes; as root, raise their
# priority so the figures describe a service that has its core to itself.
if [ "$(id -u)" -eq 0 ]; then pin_server=(nice -n -10 "${pin_server[@]}"); pin_client=(nice -n -10 "${pin_client[@]}"); fi
"${pin_server[@]}" "$build/server/quavel-server" --config "$work/bench.ini" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/server.log" && break; sleep 0.1; done
port="$(sed -n 's/.*listening on https:\/\/[^:]*:\([0-9]*\).*/\1/p' "$work/server.log")"
"${pin_client[@]}" "$build/bench-server/bench_fanout" --port "$port" --ca "$work/certs/ca.pem" --pid "$server_pid" "$@"
