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
  if [ -n "${tmp_home:-}" ]; then rm -rf "$tmp_home"; fi
}
trap cleanup EXIT

if [ "$isolated" = 1 ] || [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display itself and writes its number to the pipe, so that parallel
  # sessions never race for the same one.
  exec {displayfd}<> <(:)
  Xvfb -displayfd "$displayfd" -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  if ! read -r -t 20 -u "$displayfd" n; then
    echo "Xvfb did not start" >&2
    exit 1
  fi
  exec {displayfd}<&-
  [ "$isolated" = 1 ] || echo "No display found: started Xvfb on :$n" >&2
  export DISPLAY=":$n"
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
  dbus-update-activation-environment DISPLAY >/dev/null 2>&1 || true
fi

if [ "$isolated" = 1 ]; then
  # A keyring for this test session only, in its temporary data directory.
  eval "$(printf 'hourglade-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
elif [ -n "${HOURGLADE_IN_SESSION:-}" ]; then
  # No desktop session was running (a headless machine): keep a keyring of the app's own under
  # its data directory, so the user's login keyring is never touched. Its password is made once
  # at random and kept beside it, readable by the user only.
  keyring_home="${XDG_DATA_HOME:-$HOME/.local/share}/hourglade-local/keyring-home"
  mkdir -p "$keyring_home" && chmod 700 "$keyring_home"
  if [ ! -s "$keyring_home/password" ]; then
    (umask 077 && head -c 24 /dev/urandom | base64 > "$keyring_home/password")
  fi
  eval "$(XDG_DATA_HOME="$keyring_home" gnome-keyring-daemon --unlock --components=secrets \
          < "$keyring_home/password" 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
fi

set +e
"$@"
status=$?
exit "$status"
