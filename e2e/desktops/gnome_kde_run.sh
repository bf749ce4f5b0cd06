#!/usr/bin/env bash
# Runs the app's checks on one real desktop: GNOME Shell or KDE Plasma, on Wayland. Installs the
# desktop's Debian packages when they are missing, then runs the checks in a private network
# namespace (only loopback: the local service's fixed port is free and nothing leaves the
# machine) and a private session (session bus, keyring, XDG directories:
# host/tests/with-desktop.sh); the compositor gets a system bus of its own there.
# Usage: e2e/desktops/gnome_kde_run.sh BUILD_DIR gnome|kde [--idle]
# Artefacts (screenshots, logs, results.json) land in BUILD_DIR/desktop-artefacts/DESKTOP[-idle].
set -euo pipefail

build=$(cd "${1:?usage: gnome_kde_run.sh BUILD_DIR gnome|kde [--idle]}" && pwd)
desktop=${2:?usage: gnome_kde_run.sh BUILD_DIR gnome|kde [--idle]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1

case "$desktop" in
  gnome) packages="gnome-shell gnome-shell-extension-appindicator libglib2.0-bin" ;;
  kde) packages="kwin-wayland plasma-workspace plasma-desktop kded5 qtwayland5 kactivitymanagerd breeze" ;;
  *) echo "unknown desktop: $desktop (gnome or kde)" >&2; exit 2 ;;
esac

if [ -z "${HOURGLADE_DESKTOP_NETNS:-}" ]; then
  missing=$(for p in $packages; do dpkg -s "$p" >/dev/null 2>&1 || echo "$p"; done)
  if [ -n "$missing" ]; then
    sudo=$([ "$(id -u)" = 0 ] || echo sudo)
    echo "Installing Debian packages:" $missing
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
      --no-install-recommends $missing
  fi
  export HOURGLADE_DESKTOP_NETNS=1
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$build" "$desktop" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" "$build" "$desktop" "$@"
  fi
  echo "desktops: no private network namespace here; using the machine's loopback" >&2
else
  "$python" "$root/e2e/loopback_up.py"
fi

[ -x "$build/host/hourglade" ] || { echo "missing $build/host/hourglade: make build" >&2; exit 1; }
# Time limits: the idle check waits 300 s without input on top of its start.
name=$desktop limit=600
if [ "${1:-}" = --idle ]; then name="$desktop-idle" limit=780; fi
artefacts="$build/desktop-artefacts/$name"
rm -rf "$artefacts"
mkdir -p "$artefacts"
start=$EPOCHREALTIME
status=0
HOURGLADE_ISOLATED=1 timeout -k 10 "$limit" "$root/host/tests/with-desktop.sh" \
  "$python" "$here/$desktop.py" "$build" "$artefacts" "$@" || status=$?
printf '%s: wall time %.1f s, artefacts in %s\n' "$name" \
  "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')" "$artefacts"
[ "$status" = 124 ] && echo "$name: time limit of $limit s reached" >&2
exit "$status"
