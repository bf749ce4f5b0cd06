#!/usr/bin/env bash
# Checks the Debian package that `make package` built, as a user's machine would take it:
#   test-package.sh <release build directory>
# Runs inside a private desktop session (host/tests/with-desktop.sh): it starts the installed
# program on that session's Xvfb screen and bus.
set -euo pipefail

build=$1
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg --print-architecture)
deb="$build/hourglade_0.1.0_${arch}.deb"
scratch=$(mktemp -d)
app_pid=
monitor_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$monitor_pid" ]; then kill "$monitor_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "test-package: FAILED: $*" >&2; exit 1; }
step() { echo "--- $*"; }

[ -f "$deb" ] || fail "no $deb"

step "File list"
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' \
  | grep -v '^/$' | sort > "$scratch/files"
# Only the app: no local reference service, no tests, no build tools.
diff -u "$here/expected-files.txt" "$scratch/files" || fail "the package's files differ"

step "Maintainer scripts"
# Removal and purge must touch nothing of the user's: the package ships no scripts that could.
dpkg-deb -e "$deb" "$scratch/control"
scripts=$(cd "$scratch/control" && ls | grep -v -x -e control -e md5sums || true)
[ -z "$scripts" ] || fail "unexpected control files: $scripts"

step "Validation of the installed desktop entry and metadata"
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
desktop="$root/usr/share/applications/com.hourglade.desktop.desktop"
desktop-file-validate "$desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.hourglade.desktop.metainfo.xml"
grep -qx 'Exec=hourglade %u' "$desktop" || fail "Exec is not the installed command"
grep -qx 'Icon=com.hourglade.desktop' "$desktop" || fail "Icon is not the themed name"
grep -qx 'MimeType=x-scheme-handler/com.hourglade.desktop;' "$desktop" \
  || fail "the deep-link scheme is not declared"
grep -qx 'Actions=toggle;stop;' "$desktop" || fail "the desktop actions are not listed"
grep -qx 'Exec=hourglade --action=toggle' "$desktop" \
  || fail "the Start or stop timer desktop action does not run the app's toggle action"
grep -qx 'Exec=hourglade --action=stop' "$desktop" \
  || fail "the Stop timer desktop action does not run the app's stop action"

step "lintian (errors fail, warnings are listed)"
lintian --fail-on error "$deb"

step "Install, then remove or purge, with dpkg in a scratch root"
dpkg_root="$scratch/dpkg-root"
user_data="$dpkg_root/home/user/.local/share/hourglade/localstorage"
mkdir -p "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/lib/dpkg/info" "$(dirname "$user_data")"
touch "$dpkg_root/var/lib/dpkg/status"
echo "the user's web storage" > "$user_data"
dpkg_in_root() {
  # The scratch root has none of the libraries the package depends on.
  dpkg --root="$dpkg_root" --log=/dev/null --force-depends --force-not-root \
       --force-script-chrootless "$@" >"$scratch/dpkg.log" 2>&1 \
    || { cat "$scratch/dpkg.log" >&2; fail "dpkg $*"; }
}
for removal in --remove --purge; do
  dpkg_in_root --install "$deb"
  [ -x "$dpkg_root/usr/bin/hourglade" ] || fail "dpkg did not install the program"
  dpkg_in_root "$removal" hourglade
  left=$(cd "$dpkg_root" && find . -path ./var -prune -o -path ./home -prune -o ! -type d -print)
  [ -z "$left" ] || fail "$removal left files behind: $left"
  [ "$(cat "$user_data")" = "the user's web storage" ] || fail "$removal touched the user's data"
done

step "The installed program under Xvfb"
# The scratch root stands in for /usr: its program, desktop entry, icons and metadata first.
export PATH="$root/usr/bin:$PATH"
export XDG_DATA_DIRS="$root/usr/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
# What the desktop database's trigger does when the package is installed.
update-desktop-database "$root/usr/share/applications"
handler=$(gio mime x-scheme-handler/com.hourglade.desktop)
grep -q 'Default application.*: com.hourglade.desktop.desktop' <<<"$handler" \
  || fail "the desktop entry does not handle the deep-link scheme: $handler"

# A release refuses the test driver's switch like any unknown option, and starts nothing.
if hourglade --automation > "$scratch/automation" 2>&1; then
  fail "the packaged program accepted --automation"
fi
grep -q -- '--automation' "$scratch/automation" || fail "no word on --automation: $(cat "$scratch/automation")"

hourglade --help-all > "$scratch/help"
# Every option the manual lists is one the program takes, and every one it takes is listed.
man_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$here/hourglade.1" | sed 's/\\-/-/g' \
    | grep -o -e '--[a-z][a-z-]*' -e '^\.BR* -[a-z]\b' | sed 's/^\.BR* //' | sort -u
}
help_options() {
  grep -o -e '--[a-z][a-z-]*' -e '^ *-[a-z],' "$scratch/help" | tr -d ' ,' | sort -u
}
diff -u <(man_options) <(help_options) || fail "the manual's options differ from --help-all"

# Started as the desktop entry's Exec line starts it for a deep link.
hourglade "com.hourglade.desktop://auth/callback?code=package-test" &
app_pid=$!
# A window found while the app still builds its top level may be gone a moment later: look
# again until its class can be read.
window=
wm_class=
for _ in $(seq 1 80); do
  window=$(xwininfo -root -tree | awk '/"Hourglade"/ { print $1; exit }')
  if [ -n "$window" ] && wm_class=$(xprop -id "$window" WM_CLASS 2>/dev/null); then break; fi
  wm_class=
  kill -0 "$app_pid" 2>/dev/null || fail "the installed program ended at start-up"
  sleep 0.25
done
[ -n "$wm_class" ] || fail "no Hourglade window within 20 s"
startup_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
grep -q "\"$startup_class\"" <<<"$wm_class" \
  || fail "StartupWMClass=$startup_class does not match the window's $wm_class"
echo "window $window, $wm_class"

# The tray item names the installed symbolic glyph, so the panel recolours it.
icon_name=
for _ in $(seq 1 40); do
  icon_name=$(gdbus call --session --dest "org.kde.StatusNotifierItem-$app_pid-1" \
    --object-path /com/hourglade/desktop/StatusNotifierItem --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem IconName 2>/dev/null || true)
  [ -n "$icon_name" ] && break
  sleep 0.25
done
grep -q "'hourglade-tray-symbolic'" <<<"$icon_name" \
  || fail "the tray item's IconName is not the installed glyph: $icon_name"

# A browser's deep link, through the scheme's handler, reaches the running instance: the
# launched second process hands the link over the session bus and ends, the first one stays.
installed_instances() {
  local count=0 exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$root/usr/bin/hourglade" ] && count=$((count + 1))
  done
  echo "$count"
}
handed_over="$scratch/handed-over"
dbus-monitor --session "type='method_call',interface='org.gtk.Application',member='Open'" \
  > "$handed_over" 2>/dev/null &
monitor_pid=$!
for _ in $(seq 1 40); do [ -s "$handed_over" ] && break; sleep 0.1; done
gio open "com.hourglade.desktop://auth/callback?code=package-test-2"
for _ in $(seq 1 80); do
  grep -q 'package-test-2' "$handed_over" && [ "$(installed_instances)" = 1 ] && break
  sleep 0.25
done
grep -q 'package-test-2' "$handed_over" || fail "the deep link did not reach the running instance"
[ "$(installed_instances)" = 1 ] || fail "the deep link left a second instance running"
kill -0 "$app_pid" 2>/dev/null || fail "the running instance ended on the deep link"

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" = 0 ] || fail "the installed program ended with status $status after SIGTERM"

echo "test-package: passed ($(du -k "$deb" | cut -f1) KiB package," \
     "$(dpkg-deb -f "$deb" Installed-Size) KiB installed)"
