#!/usr/bin/env bash
# The app on real desktops: each named desktop (sway, xfce, ...) runs its checks in a private
# session of its own (session bus, keyring, XDG directories: host/tests/with-desktop.sh) under a
# time limit, inside a private network namespace where only loopback exists (so the local
# service's fixed port is free and parallel runs never meet). One line "ok"/"FAIL" per check,
# then "N passed, N failed". Artefacts (screenshots, logs) go to BUILD_DIR/desktop-artefacts/.
# Usage: e2e/desktops/run.sh BUILD_DIR DESKTOP...   (DESKTOP_CHECKS="a b" runs only those checks)
set -euo pipefail

usage="usage: e2e/desktops/run.sh BUILD_DIR DESKTOP..."
build=$(cd "${1:?$usage}" && pwd)
shift
[ "$#" -gt 0 ] || { echo "$usage" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1

if [ -z "${HOURGLADE_E2E_NETNS:-}" ]; then
  export HOURGLADE_E2E_NETNS=1
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$build" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" "$build" "$@"
  fi
  echo "desktops: no private network namespace here; using the machine's loopback" >&2
else
  "$python" "$root/e2e/loopback_up.py"
fi

[ -x "$build/host/hourglade" ] || { echo "missing $build/host/hourglade: make build" >&2; exit 1; }

passed=0
failed=0
for desktop in "$@"; do
  [ -f "$here/$desktop.py" ] || { echo "FAIL  $desktop: no such desktop"; failed=$((failed + 1)); continue; }
  artefacts="$build/desktop-artefacts/$desktop"
  rm -rf "$artefacts"
  mkdir -p "$artefacts"
  mapfile -t listed < <(cd "$here" && "$python" run_desktop.py --list "$desktop")
  names=()
  limit=60  # the desktop's and the service's start and end
  for line in "${listed[@]}"; do
    read -r name seconds <<<"$line"
    if [ -n "${DESKTOP_CHECKS:-}" ] && ! grep -qw -- "$name" <<<"$DESKTOP_CHECKS"; then continue; fi
    names+=("$name")
    limit=$((limit + seconds + 10))
  done
  echo "$desktop: ${#names[@]} checks, at most $limit s (artefacts in $artefacts)"
  status=0
  HOURGLADE_ISOLATED=1 timeout -k 10 "$limit" "$root/host/tests/with-desktop.sh" \
    "$python" "$here/run_desktop.py" "$build" "$artefacts" "$desktop" "${names[@]}" \
    >"$artefacts/run.out" 2>&1 || status=$?
  [ "$status" = 124 ] && echo "(time limit of $limit s reached)" >>"$artefacts/run.out"
  for name in "${names[@]}"; do
    verdict=$(grep -E "^(ok  |FAIL)  $name  " "$artefacts/run.out" | tail -1 || true)
    if [ "${verdict:0:2}" = ok ]; then
      passed=$((passed + 1))
      echo "ok    $desktop $name${verdict#ok    $name}"
    else
      failed=$((failed + 1))
      echo "FAIL  $desktop $name${verdict#FAIL  $name}  (see $artefacts)"
      # The failure's own message: the last line of its traceback.
      tail -1 "$artefacts/$name-failure.txt" 2>/dev/null | sed 's/^/        /' || true
    fi
    sed -n "/^--- $name\$/,/^\(ok  \|FAIL\)  $name /p" "$artefacts/run.out" | grep '^figure: ' \
      | sed 's/^figure: /        /' || true
  done
  if ! grep -qE '^(ok  |FAIL)  ' "$artefacts/run.out"; then
    echo "      $desktop did not run its checks:"; tail -15 "$artefacts/run.out" | sed 's/^/      /'
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
