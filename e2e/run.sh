#!/usr/bin/env bash
# The whole-app tests: each scenario in its own private desktop session (Xvfb, session bus,
# keyring, XDG directories: host/tests/with-desktop.sh) with its own local service, driver and
# app, under a time limit. Everything runs in a private network namespace where only loopback
# exists, so the service's fixed port is free and nothing can reach the outside.
# Usage: e2e/run.sh BUILD_DIR [SCENARIO...]
set -euo pipefail

build=$(cd "${1:?usage: e2e/run.sh BUILD_DIR [SCENARIO...]}" && pwd)
shift
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1

if [ -z "${HOURGLADE_E2E_NETNS:-}" ]; then
  export HOURGLADE_E2E_NETNS=1
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$build" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" "$build" "$@"
  fi
  echo "e2e: no private network namespace here; using the machine's loopback" >&2
else
  "$python" "$root/e2e/loopback_up.py"
fi

[ -x "$build/host/hourglade" ] || { echo "missing $build/host/hourglade: make build" >&2; exit 1; }
artefacts="$build/e2e-artefacts"
rm -rf "$artefacts"
mkdir -p "$artefacts"

since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }'; }

mapfile -t listed < <("$python" "$root/e2e/run_scenario.py" --list)
failed=()
suite_start=$EPOCHREALTIME
for line in "${listed[@]}"; do
  read -r name limit <<<"$line"
  if [ "$#" -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  start=$EPOCHREALTIME
  status=0
  HOURGLADE_ISOLATED=1 timeout -k 5 "$limit" "$root/host/tests/with-desktop.sh" \
    "$python" "$root/e2e/run_scenario.py" "$build" "$artefacts/$name" "$name" \
    >"$artefacts/$name.out" 2>&1 || status=$?
  seconds=$(since "$start")
  if [ "$status" = 0 ]; then
    printf 'ok    %-60s %6.1f s\n' "$name" "$seconds"
    grep '^figure: ' "$artefacts/$name.out" | sed 's/^figure: /        /' || true
  else
    [ "$status" = 124 ] && echo "(time limit of $limit s reached)" >>"$artefacts/$name.out"
    printf 'FAIL  %-60s %6.1f s  (see %s)\n' "$name" "$seconds" "$artefacts/$name"
    { sed 's/^/      /' "$artefacts/$name.out" | tail -30; } || true
    failed+=("$name")
  fi
done
printf 'e2e: %d failed, wall time %.1f s\n' "${#failed[@]}" "$(since "$suite_start")"
[ "${#failed[@]}" = 0 ]
