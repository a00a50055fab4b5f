#!/usr/bin/env bash
# Runs the whole system on this machine: installs what is missing, builds, creates a dev
# CA, certificates, a TURN credential and a service configuration when missing, starts
# the service (SQLite under run/data) and the coturn relay, then the client pointed at
# localhost and trusting the dev CA. Everything it started is stopped when the client exits.
#
#   scripts/run.sh                   the whole system
#   scripts/run.sh --services-only   service and relay only, until Ctrl+C
#
# The first run creates the administrator "admin" (its password is printed once) and a
# public group "Demo". Environment: QUAVEL_SERVICE_PORT (8000), QUAVEL_RUN_DIR (run/),
# QUAVEL_BUILD_DIR (build/), QUAVEL_TURN_USER / QUAVEL_TURN_CREDENTIAL (the client's TURN
# settings; a credential is generated and kept in run/turn.env when none is given).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUAVEL_BUILD_DIR:-$root/build}"
run="${QUAVEL_RUN_DIR:-$root/run}"
port="${QUAVEL_SERVICE_PORT:-8000}"
services_only=0
if [ "${1:-}" = "--services-only" ]; then services_only=1; shift; fi

"$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(quavel-server)
[ "$services_only" = 1 ] || targets+=(quavel)
cmake --build "$build" --target "${targets[@]}" --parallel "$(nproc)"
server_bin="$build/server/quavel-server"
client_bin="$build/src/quavel"

mkdir -p "$run/data" "$run/logs"
run="$(cd "$run" && pwd)"
"$root/scripts/dev-certs.sh" "$run/certs" >/dev/null

umask 077
if [ -z "${QUAVEL_TURN_CREDENTIAL:-}" ]; then
  if [ ! -s "$run/turn.env" ]; then
    cred="$(LC_ALL=C tr -dc 'A-Za-z0-9!#%*+,.:;=?@^_~-' < /dev/urandom | head -c 35 || true)"
    printf "QUAVEL_TURN_CREDENTIAL='%s'\n" "$cred" > "$run/turn.env"
  fi
  # shellcheck disable=SC1091
  . "$run/turn.env"
fi
export QUAVEL_TURN_USER="${QUAVEL_TURN_USER:-quavel}"
export QUAVEL_TURN_CREDENTIAL

ini="$run/quavel-server.ini"
if [ ! -s "$ini" ]; then
  cat > "$ini" <<INI
; Quavel service configuration (paths are relative to this file). See docs/server.md.
[server]
listen=127.0.0.1
port=$port
data=data
cert=certs/server.pem
key=certs/server.key
INI
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

admin_password=""
if [ ! -e "$run/data/quavel.sqlite" ]; then
  admin_password="$("$server_bin" --config "$ini" create-admin admin | tail -1)"
fi

"$server_bin" --config "$ini" --port "$port" > "$run/logs/server.log" 2>&1 &
pids+=($!)
server_pid=$!

if ss -ltn 2>/dev/null | grep -qE '127\.0\.0\.1:(443|8443)\s'; then
  echo "run: a relay already listens on 127.0.0.1:443/8443; not starting another" >&2
else
  "$root/scripts/coturn-dev.sh" "$run/turn" "$run/certs" 127.0.0.1 > "$run/logs/coturn.log" 2>&1 &
  pids+=($!)
fi

curl_api() { curl -sS --cacert "$run/certs/ca.pem" "$@"; }
for _ in $(seq 1 100); do
  if curl_api -o /dev/null "https://localhost:$port/api/registration-status" 2>/dev/null; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "run: the service did not start:" >&2
    cat "$run/logs/server.log" >&2
    exit 1
  fi
  sleep 0.1
done

if [ -n "$admin_password" ]; then
  token="$(curl_api -X POST "https://localhost:$port/api/login" -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$admin_password\",\"platform\":\"linux\",\"device_name\":\"run.sh\"}" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p')"
  curl_api -o /dev/null -X POST "https://localhost:$port/api/groups" -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $token" -d '{"name":"Demo","is_public":true}'
  cat <<MSG

  First run: administrator "admin" created. Its password is shown only this once:

      $admin_password

MSG
fi

echo "run: service on https://localhost:$port (log: $run/logs/server.log), relay log: $run/logs/coturn.log"
if [ "$services_only" = 1 ]; then
  echo "run: press Ctrl+C to stop"
  wait "$server_pid"
else
  QUAVEL_SERVICE_HOST=localhost QUAVEL_SERVICE_PORT="$port" QUAVEL_CA_BUNDLE="$run/certs/ca.pem" \
    QUAVEL_PREFS="$run/prefs.ini" "$client_bin" "$@"
fi
