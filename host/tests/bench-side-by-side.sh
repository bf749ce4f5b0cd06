#!/usr/bin/env bash
# The side-by-side benchmark (bench_side_by_side.py) in a private network namespace where only
# loopback exists, so the local service's fixed port is free, inside a private desktop session.
# Usage: host/tests/bench-side-by-side.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: bench-side-by-side.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
export PYTHONDONTWRITEBYTECODE=1

if [ -z "${HOURGLADE_BENCH_NETNS:-}" ]; then
  export HOURGLADE_BENCH_NETNS=1
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$build"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" "$build"
  fi
  echo "bench: no private network namespace here; using the machine's loopback" >&2
else
  /usr/bin/python3 "$root/e2e/loopback_up.py"
fi

# The session's own services talk on stderr; keep that aside unless the run fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
HOURGLADE_ISOLATED=1 timeout -k 5 2400 "$root/host/tests/with-desktop.sh" \
  /usr/bin/python3 "$root/host/tests/bench_side_by_side.py" "$build" 2>"$log" || status=$?
if [ "$status" != 0 ]; then
  tail -40 "$log" >&2
  exit "$status"
fi
