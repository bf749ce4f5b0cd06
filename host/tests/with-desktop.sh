#!/usr/bin/env bash
# Runs a command inside a desktop session. With HOURGLADE_ISOLATED=1 (tests) it always makes a
# private one: its own D-Bus session bus, an unlocked keyring in a temporary data directory and
# its own Xvfb screen. Otherwise (make run) it only adds what is missing: a session bus when
# there is none, an Xvfb screen when there is no display (and says so).
set -euo pipefail

isolated=${HOURGLADE_ISOLATED:-0}

if [ -z "${HOURGLADE_IN_SESSION:-}" ] && { [ "$isolated" = 1 ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; }; then
  export HOURGLADE_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${tmp_home:-}" ] && rm -rf "$tmp_home"
}
trap cleanup EXIT

if [ "$isolated" = 1 ] || [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 199); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
  done
  [ "$isolated" = 1 ] || echo "No display found: starting Xvfb on :$n" >&2
  Xvfb ":$n" -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.05
  done
fi

if [ "$isolated" = 1 ]; then
  tmp_home=$(mktemp -d)
  export XDG_DATA_HOME="$tmp_home/data" XDG_CONFIG_HOME="$tmp_home/config" \
         XDG_CACHE_HOME="$tmp_home/cache" XDG_RUNTIME_DIR="$tmp_home/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi

if [ -n "${HOURGLADE_IN_SESSION:-}" ]; then
  # Services that our bus starts on demand (the desktop portal) need the display too; without
  # it they fail and retry, which stalls every GTK start-up by about a second.
  dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME \
    XDG_CACHE_HOME >/dev/null 2>&1 || true
fi

if [ "$isolated" = 1 ] || [ -n "${HOURGLADE_IN_SESSION:-}" ]; then
  # A keyring for this session, unlocked with a throw-away password.
  eval "$(printf 'hourglade-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
fi

"$@"
