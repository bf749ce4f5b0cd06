#!/usr/bin/env bash
# `make run`: starts the local reference service in the background (unless one already answers
# on its port), shows the demo login when it was just created, runs the app against it and
# stops the service again when the app quits.
# Usage: localservice/run-with-app.sh BUILD_DIR
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
port=47820
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/hourglade-local"
service="$build/localservice/hourglade-localservice"
app="$build/host/hourglade"

# Something listens on the port (the service of an earlier `make run`, or one started by hand).
answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

[ -x "$app" ] || { echo "missing $app: build first (make build)" >&2; exit 1; }

service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  [ -n "${service_out:-}" ] && rm -f "$service_out"
}
trap cleanup EXIT

if answers; then
  echo "Using the service already listening on https://localhost:$port"
else
  [ -x "$service" ] || { echo "missing $service: build first (make build)" >&2; exit 1; }
  service_out=$(mktemp)
  "$service" --port "$port" --data-dir "$data_dir" >"$service_out" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 150); do
    grep -q '^listening on ' "$service_out" && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$service_out" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^listening on ' "$service_out" || { echo "the local service did not start" >&2; exit 1; }
  echo "Local service: https://localhost:$port (data in $data_dir)"
  if grep -q '^created the demo user' "$service_out" && [ -f "$data_dir/demo-login.txt" ]; then
    { read -r email; read -r password; } <"$data_dir/demo-login.txt"
    echo "Demo login created: $email / $password"
    echo "(kept only in $data_dir/demo-login.txt, readable by you alone)"
  else
    echo "Demo login: demo@hourglade.test (password in $data_dir/demo-login.txt)"
  fi
fi

status=0
"$root/host/tests/with-desktop.sh" "$app" || status=$?
exit "$status"
