#!/usr/bin/env bash
# The app on real desktops: each named desktop (sway, xfce, gnome, kde) runs its checks in a
# private session of its own (session bus, keyring, XDG directories: host/tests/with-desktop.sh)
# under a time limit, inside a private network namespace of its own where only loopback exists
# (so the local service's fixed port is free and the desktops run side by side without meeting).
# One line "ok"/"FAIL" per check, then "N passed, N failed". Artefacts (screenshots, logs) go to
# BUILD_DIR/desktop-artefacts/DESKTOP/.
# Usage: e2e/desktops/run.sh BUILD_DIR DESKTOP...   (DESKTOP_CHECKS="a b" runs only those checks;
# DESKTOP_KNOWN_FAILURES="desktop:check ..." runs those too but lists them apart as "known", and
# says so when one of them passes: faults the app still has there, kept in sight, not hidden)
set -euo pipefail

usage="usage: e2e/desktops/run.sh BUILD_DIR DESKTOP..."
one=
if [ "${1:-}" = --one ]; then one=1; shift; fi
build=$(cd "${1:?$usage}" && pwd)
shift
[ "$#" -gt 0 ] || { echo "$usage" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1

# One desktop's checks, inside its namespace: its verdicts, figures and failures.
run_one() {
  local desktop=$1
  [ -f "$here/$desktop.py" ] || { echo "FAIL  $desktop: no such desktop"; return; }
  local artefacts="$build/desktop-artefacts/$desktop"
  rm -rf "$artefacts"
  mkdir -p "$artefacts"
  local listed names=() limit=120  # the desktop's and the service's start and end
  mapfile -t listed < <(cd "$here" && "$python" run_desktop.py --list "$desktop")
  for line in "${listed[@]}"; do
    read -r name seconds <<<"$line"
    if [ -n "${DESKTOP_CHECKS:-}" ] && ! grep -qw -- "$name" <<<"$DESKTOP_CHECKS"; then continue; fi
    names+=("$name")
    limit=$((limit + seconds + 10))
  done
  echo "$desktop: ${#names[@]} checks, at most $limit s (artefacts in $artefacts)"
  local status=0 started=$SECONDS
  # The session's bus starts the desktop's own services, and no others of the machine's.
  local services
  services=$(cd "$here" && "$python" run_desktop.py --bus-services "$desktop")
  HOURGLADE_BUS_SERVICES=$services HOURGLADE_ISOLATED=1 timeout -k 10 "$limit" \
    "$root/host/tests/with-desktop.sh" \
    "$python" "$here/run_desktop.py" "$build" "$artefacts" "$desktop" "${names[@]}" \
    >"$artefacts/run.out" 2>&1 || status=$?
  [ "$status" = 124 ] && echo "(time limit of $limit s reached)" >>"$artefacts/run.out"
  for name in "${names[@]}"; do
    verdict=$(grep -E "^(ok  |FAIL)  $name  " "$artefacts/run.out" | tail -1 || true)
    if grep -qw -- "$desktop:$name" <<<"${DESKTOP_KNOWN_FAILURES:-}"; then
      if [ "${verdict:0:2}" = ok ]; then
        echo "known $desktop $name passes now: take it off DESKTOP_KNOWN_FAILURES"
      else
        echo "known $desktop $name still fails  (see $artefacts)"
        tail -1 "$artefacts/$name-failure.txt" 2>/dev/null | sed 's/^/        /' || true
      fi
    elif [ "${verdict:0:2}" = ok ]; then
      echo "ok    $desktop $name${verdict#ok    $name}"
    else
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
  echo "$desktop: wall time $((SECONDS - started)) s"
}

if [ -n "$one" ]; then
  [ -z "${HOURGLADE_E2E_NETNS:-}" ] || "$python" "$root/e2e/loopback_up.py"
  run_one "$1"
  exit 0
fi

[ -x "$build/host/hourglade" ] || { echo "missing $build/host/hourglade: make build" >&2; exit 1; }
mkdir -p "$build/desktop-artefacts"
netns=()
if unshare -n true 2>/dev/null; then
  netns=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  netns=(unshare -rn)
else
  echo "desktops: no private network namespace here; one desktop at a time on the machine's" \
    "loopback" >&2
fi
# Each desktop side by side in its own namespace; the long waits (the idle checks' five
# minutes without input) then overlap. Without namespaces they share one port: one at a time.
pids=()
for desktop in "$@"; do
  summary="$build/desktop-artefacts/$desktop.summary"
  if [ "${#netns[@]}" -gt 0 ]; then
    HOURGLADE_E2E_NETNS=1 "${netns[@]}" "$0" --one "$build" "$desktop" >"$summary" 2>&1 &
    pids+=("$!")
  else
    "$0" --one "$build" "$desktop" >"$summary" 2>&1 || true
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

passed=0
failed=0
known=0
for desktop in "$@"; do
  summary="$build/desktop-artefacts/$desktop.summary"
  cat "$summary"
  passed=$((passed + $(grep -c '^ok    ' "$summary" || true)))
  failed=$((failed + $(grep -c '^FAIL  ' "$summary" || true)))
  known=$((known + $(grep -c '^known ' "$summary" || true)))
done
[ "$known" = 0 ] || echo "$known known failures ran apart (DESKTOP_KNOWN_FAILURES)"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
