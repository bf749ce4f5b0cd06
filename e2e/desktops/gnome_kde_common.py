"""What the GNOME Shell and KDE Plasma checks share: a private system bus for the compositor,
the local service and the app started on the desktop's Wayland display through
WebKitWebDriver, a window of another program to put in front of the app, pictures read as
pixels, and a record of the checks that keeps running after one fails and prints a table."""

import base64
import ctypes
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import traceback

E2E_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, E2E_DIR)

import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

from harness.processes import end_process, process_ended  # noqa: E402,F401
from harness.service import LocalService  # noqa: E402
from harness.user import sign_in_with_password, start_timer  # noqa: E402
from harness.waiting import wait_until  # noqa: E402
from harness.webdriver import Driver  # noqa: E402
from harness.world import (APP_ENTRY, PAGE_WATCH, cmake_cache_value,  # noqa: E402,F401
                           install_link_handlers)

APP_ID = "com.hourglade.desktop"
TRAY_ITEM_ID = "hourglade-tray"
STOP_PATH = "/api/v1/timer/stop"
HEARTBEAT_PATH = "/api/v1/timer/heartbeat"
BLOCKER_TITLE = "Another program"


# --- Processes ------------------------------------------------------------------------------

_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _end_with_parent():
    # A run cut short by its time limit must not leave a compositor or a bus behind.
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def spawn(args, log_path, env=None, **options):
    """Starts a program of the desktop with its output in `log_path`; it ends with this
    process should this process end first."""
    with open(log_path, "ab") as log:
        return subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=_end_with_parent, **options)


# --- Buses --------------------------------------------------------------------------------

_SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class SystemBus:
    """A system bus of this session's own: compositors ask it for logind, accounts and
    colour services, and must never reach the machine's."""

    def __init__(self, runtime_dir):
        self._config = os.path.join(runtime_dir, "system-bus.conf")
        with open(self._config, "w", encoding="utf-8") as f:
            f.write(_SYSTEM_BUS_CONFIG.format(dir=runtime_dir))
        self.process = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--config-file", self._config, "--print-address=1"],
            stdout=subprocess.PIPE, preexec_fn=_end_with_parent)
        self.address = self.process.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("the private system bus did not start")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.address

    def stop(self):
        end_process(self.process)
        self.process.stdout.close()
        unmount_document_portal()


def share_with_bus_services(**variables):
    """Sets variables here and in the environment of the services the session bus starts on
    demand: dconf must keep its settings in this session's XDG directories (the bus itself
    was started before they were made), and portals must find this session's display."""
    os.environ.update(variables)
    names = ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
             *variables]
    subprocess.run(["dbus-update-activation-environment", *names], check=True)


def unmount_document_portal():
    """The document portal, which the desktop's programs start on demand, mounts a FUSE file
    system in the session's runtime directory; it must go with the session."""
    mount = os.path.join(os.environ["XDG_RUNTIME_DIR"], "doc")
    if os.path.ismount(mount):
        subprocess.run(["fusermount3", "-u", "-z", mount], check=False)


def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def bus_call(dest, path, interface, method, args=None, timeout_ms=10000, bus=None):
    reply = (bus or session_bus()).call_sync(dest, path, interface, method, args, None,
                                             Gio.DBusCallFlags.NONE, timeout_ms, None)
    return reply.unpack() if reply is not None else None


def name_owner_pid(name):
    """The process that owns a bus name, or None."""
    try:
        return bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))[0]
    except GLib.Error:
        return None


# --- Pictures -----------------------------------------------------------------------------

class Picture:
    """A PNG's pixels as (r, g, b) tuples, addressed in the picture's own pixels."""

    def __init__(self, pixbuf):
        self._pixbuf = pixbuf
        self.width = pixbuf.get_width()
        self.height = pixbuf.get_height()
        self._channels = pixbuf.get_n_channels()
        self._stride = pixbuf.get_rowstride()
        self._bytes = pixbuf.get_pixels()

    @classmethod
    def from_file(cls, path):
        return cls(GdkPixbuf.Pixbuf.new_from_file(path))

    @classmethod
    def from_png_bytes(cls, data):
        loader = GdkPixbuf.PixbufLoader.new_with_type("png")
        loader.write(data)
        loader.close()
        return cls(loader.get_pixbuf())

    @classmethod
    def from_argb32(cls, data, width, height, stride):
        """A picture from 32-bit ARGB pixels in the machine's byte order (little-endian: B, G,
        R, A in memory), as Qt's images and KWin's screenshots hold them."""
        swapped = bytearray(data)
        swapped[0::4], swapped[2::4] = swapped[2::4], swapped[0::4]
        return cls(GdkPixbuf.Pixbuf.new_from_bytes(
            GLib.Bytes.new(bytes(swapped)), GdkPixbuf.Colorspace.RGB, True, 8, width, height,
            stride))

    def save(self, path):
        self._pixbuf.savev(path, "png", [], [])

    def pixel(self, x, y):
        at = y * self._stride + x * self._channels
        return tuple(self._bytes[at:at + 3])

    def region(self, x, y, width, height):
        """Every pixel of a rectangle, clipped to the picture."""
        x0, y0 = max(0, int(x)), max(0, int(y))
        x1, y1 = min(self.width, int(x + width)), min(self.height, int(y + height))
        return [self.pixel(i, j) for j in range(y0, y1) for i in range(x0, x1)]


def luminance(rgb):
    def channel(value):
        c = value / 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def most_common(pixels):
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    return max(counts, key=counts.get)


def glyph_contrast(picture, icon_rect, background_rect):
    """How visible an icon is on its panel: the panel's colour is the commonest one of
    `background_rect`; gives (pixels of the icon's rectangle at 3:1 or more against it, the
    best contrast found, the panel's colour)."""
    background = most_common(picture.region(*background_rect))
    icon = picture.region(*icon_rect)
    ratios = [contrast(p, background) for p in icon]
    return sum(r >= 3.0 for r in ratios), max(ratios, default=1.0), background


def match_offset(screen, page, area, stride=7):
    """Where in `area` (x, y, width, height of `screen`) the page's own picture is drawn, and
    how well: the offset with the least mean difference per channel over a grid of samples.
    Gives (mean difference, x, y)."""
    ax, ay, aw, ah = (int(v) for v in area)
    samples = [(i, j) for j in range(0, page.height, stride * 3)
               for i in range(0, page.width, stride * 3)]
    page_samples = [page.pixel(i, j) for i, j in samples]

    def difference(dx, dy, points, expected):
        total = 0
        for (i, j), want in zip(points, expected):
            got = screen.pixel(ax + dx + i, ay + dy + j)
            total += abs(got[0] - want[0]) + abs(got[1] - want[1]) + abs(got[2] - want[2])
        return total / (3 * max(1, len(points)))

    best = None
    for dy in range(0, max(1, ah - page.height + 1)):
        for dx in range(0, max(1, aw - page.width + 1)):
            left, top = ax + dx, ay + dy
            if left < 0 or top < 0 or left + page.width > screen.width or \
                    top + page.height > screen.height:
                continue  # a window partly off the screen is not all drawn
            d = difference(dx, dy, samples[::4], page_samples[::4])
            if best is None or d < best[0]:
                best = (d, dx, dy)
    if best is None:
        return (255.0, 0, 0)
    # The whole grid at the best place.
    _, dx, dy = best
    return (difference(dx, dy, samples, page_samples), ax + dx, ay + dy)


# --- The app and the service ----------------------------------------------------------------

def wayland_env(wayland_display, desktop, extra=None):
    """The environment of a program the user starts in this Wayland session."""
    env = dict(os.environ, WAYLAND_DISPLAY=wayland_display, GDK_BACKEND="wayland",
               QT_QPA_PLATFORM="wayland", XDG_SESSION_TYPE="wayland",
               XDG_CURRENT_DESKTOP=desktop)
    env.update(extra or {})
    env.pop("DISPLAY", None)
    return env


class App:
    """The local service, WebKitWebDriver and the app it starts, on the desktop's display."""

    def __init__(self, build_dir, artefacts, env):
        self.build_dir = build_dir
        self.artefacts = artefacts
        self.binary = os.path.join(build_dir, "host", "hourglade")
        install_link_handlers(self.binary)
        self.service = LocalService(
            os.path.join(build_dir, "localservice", "hourglade-localservice"),
            os.path.join(os.environ["XDG_DATA_HOME"], "hourglade-local"), artefacts,
            cmake_cache_value(build_dir, "HOURGLADE_AUTH_PUBLIC_KEY"))
        self.env = env
        self.driver = Driver(env, os.path.join(artefacts, "app-and-driver.log"))
        self.window = None
        self.pid = None

    @property
    def desktop_file(self):
        return os.path.join(os.environ["XDG_DATA_HOME"], "applications", APP_ENTRY)

    def start(self):
        """Starts the app and waits for its page to leave the start screen."""
        self.window = self.driver.start_app(self.binary)
        self.pid = wait_until("the app to own its bus name", lambda: name_owner_pid(APP_ID),
                              limit=20)
        wait_until("the page to leave the start screen",
                   lambda: self.window.find_all("main.login-shell, main.app-shell"), limit=30)
        self.window.execute(PAGE_WATCH)
        return self.window

    def sign_in_and_start_timer(self, work):
        if self.window.find_all("main.login-shell"):
            sign_in_with_password(self, self.window, limit=30)
        start_timer(self.window, work)

    def start_timer(self, work):
        start_timer(self.window, work)

    def page_picture(self):
        """The page as the engine renders it (the driver's screenshot of the web view)."""
        return Picture.from_png_bytes(base64.b64decode(self.window.call("GET", "/screenshot")))

    def ended(self):
        return self.pid is None or process_ended(self.pid)

    def wait_ended(self, what, limit=10.0):
        wait_until(what, self.ended, limit=limit, every=0.05)
        wait_until("the app's bus name to be free", lambda: name_owner_pid(APP_ID) is None)
        self.window.delete()
        self.window = None
        self.pid = None

    def end_leftover(self):
        """Ends an app that a failed quit left running, so the next start is a first one."""
        if self.ended():
            return
        os.kill(self.pid, 15)
        self.wait_ended("a left-over app to end on SIGTERM")

    def stops(self, after=0):
        """The stops the service answered, oldest first, from the `after`-th request on."""
        return [r for r in self.service.requests()[after:]
                if r["path"] == STOP_PATH and r["method"] == "POST"]

    def request_count(self):
        return len(self.service.requests())

    def close(self):
        if self.window is not None:
            self.window.delete()
        self.driver.stop()
        if self.pid is not None and not process_ended(self.pid):
            try:
                os.kill(self.pid, 9)
            except ProcessLookupError:
                pass
        self.service.stop()


_BLOCKER = f"""
import sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk
w = Gtk.Window(title={BLOCKER_TITLE!r})
w.set_default_size(1100, 700)
w.override_background_color(Gtk.StateFlags.NORMAL, Gdk.RGBA(0.85, 0.3, 0.1, 1))
w.connect("destroy", Gtk.main_quit)
w.show_all()

def on_line(channel, _condition):
    # "launch FILE": starts that desktop entry as a launcher does, with an activation token
    # the compositor grants this program while its window is the active one.
    line = channel.readline().strip()
    if not line:
        Gtk.main_quit()
        return False
    if line.startswith("launch "):
        context = w.get_display().get_app_launch_context()
        Gio.DesktopAppInfo.new_from_filename(line[7:]).launch([], context)
        print("launched", flush=True)
    return True

GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, on_line)
Gtk.main()
"""


class Blocker:
    """A large plain window of another program, to stand in front of the app; it can also
    launch the app as a launcher does."""

    def __init__(self, env, log_path):
        self.process = spawn(["/usr/bin/python3", "-c", _BLOCKER], log_path, env,
                             stdin=subprocess.PIPE)

    def launch(self, desktop_file):
        self.process.stdin.write(f"launch {desktop_file}\n".encode())
        self.process.stdin.flush()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
        end_process(self.process)


# --- Checks -----------------------------------------------------------------------------------

class Checks:
    """Runs each check, records whether it held and what it saw, and goes on to the next: the
    desktop's faults are independent, and one failing must not hide the others."""

    def __init__(self, desktop, artefacts):
        self.desktop = desktop
        self.artefacts = artefacts
        self.results = []  # (name, passed, detail)

    def run(self, name, check, *args):
        print(f"--- {self.desktop}: {name}", flush=True)
        started = time.monotonic()
        try:
            detail = check(*args) or ""
            passed = True
        except Exception as error:  # a failed check is reported, the others still run
            detail = f"{type(error).__name__}: {error}"
            passed = False
            with open(os.path.join(self.artefacts, "failures.txt"), "a",
                      encoding="utf-8") as out:
                out.write(f"== {name}\n")
                traceback.print_exc(file=out)
        seconds = time.monotonic() - started
        self.results.append((name, passed, detail))
        print(f"{'ok  ' if passed else 'FAIL'} {name} ({seconds:.1f} s): {detail}", flush=True)
        return passed

    def report(self):
        with open(os.path.join(self.artefacts, "results.json"), "w", encoding="utf-8") as out:
            json.dump([{"check": n, "passed": p, "detail": d} for n, p, d in self.results], out,
                      indent=1, ensure_ascii=False)
        failed = [n for n, p, _ in self.results if not p]
        print(f"{self.desktop}: {len(self.results) - len(failed)} of {len(self.results)} "
              f"checks held" + (f"; failed: {', '.join(failed)}" if failed else ""), flush=True)
        return 1 if failed else 0


def screenshot_path(artefacts, name):
    return os.path.join(artefacts, f"{name}.png")


def temp_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("XDG_RUNTIME_DIR"))
