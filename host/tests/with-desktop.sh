#!/usr/bin/env bash
# Runs a command inside a desktop session. With HOURGLADE_ISOLATED=1 (tests) it always makes a
# private one: its own D-Bus session bus, an unlocked keyring in a temporary data directory and
# its own Xvfb screen. Otherwise (make run) it only adds what is missing: a session bus when
# there is none, an Xvfb screen when there is no display (and says so).
#
# A private session's bus starts on demand only the services in a folder of the session's own,
# never the machine's: what a test assumes absent (a notification daemon, a desktop's own
# services) stays absent whatever the machine has installed. The folder offers the machine's
# accessibility bus and settings store (every GTK program in a session reaches for them), and
# the services named in HOURGLADE_BUS_SERVICES (bus names or patterns; a desktop's checks name
# their desktop's): each from the machine's installation where it has one, else not at all.
set -euo pipefail

isolated=${HOURGLADE_ISOLATED:-0}
base_bus_services=(org.a11y.Bus ca.desrt.dconf)

# Writes into folder $2 a service file for each of the machine's services whose bus name
# matches $1 (a name, or a pattern such as org.gnome.Shell.*), made from the machine's own
# service file: nothing when none is installed. The first folder on XDG_DATA_DIRS wins.
offer_bus_service() {
  local pattern=$1 folder=$2 dir file name command
  local IFS=:
  for dir in ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}; do
    for file in "$dir"/dbus-1/services/*.service; do
      [ -f "$file" ] || continue
      name=$(sed -n 's/^Name=//p' "$file" | head -n 1)
      # shellcheck disable=SC2053  # the pattern is a glob on purpose
      [[ -n "$name" && $name == $pattern && ! -e "$folder/$name.service" ]] || continue
      command=$(sed -n 's/^Exec=//p' "$file" | head -n 1)
      [ -n "$command" ] || continue
      printf '[D-BUS Service]\nName=%s\nExec=%s\n' "$name" "$command" >"$folder/$name.service"
    done
  done
}

# The private bus's configuration in folder $1: a session bus (the limits of the machine's
# session bus) whose only service folder is $1/bus/services.
write_bus_config() {
  local folder=$1 name extra
  mkdir -p "$folder/bus/services"
  read -r -a extra <<<"${HOURGLADE_BUS_SERVICES:-}"
  for name in "${base_bus_services[@]}" "${extra[@]}"; do
    offer_bus_service "$name" "$folder/bus/services"
  done
  cat >"$folder/bus/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=${TMPDIR:-/tmp}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$folder/bus/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
CONF
}

if [ -z "${HOURGLADE_IN_SESSION:-}" ] && { [ "$isolated" = 1 ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; }; then
  export HOURGLADE_IN_SESSION=1
  if [ "$isolated" = 1 ]; then
    # The session's folder: its bus's configuration and services, its XDG directories. It
    # goes once the bus has ended (the bus follows its service folder).
    HOURGLADE_SESSION_DIR=$(mktemp -d)
    export HOURGLADE_SESSION_DIR
    write_bus_config "$HOURGLADE_SESSION_DIR"
    status=0
    dbus-run-session --config-file="$HOURGLADE_SESSION_DIR/bus/session.conf" -- "$0" "$@" ||
      status=$?
    rm -rf "$HOURGLADE_SESSION_DIR"
    exit "$status"
  fi
  exec dbus-run-session -- "$0" "$@"
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "${tmp_home:-}" ] && [ "$tmp_home" != "${HOURGLADE_SESSION_DIR:-}" ]; then
    rm -rf "$tmp_home"
  fi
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
  tmp_home=${HOURGLADE_SESSION_DIR:-$(mktemp -d)}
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
