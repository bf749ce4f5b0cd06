"""What every real-desktop check shares: the local service, the app started through the driver
and signed in, the tray item as the desktop's own StatusNotifierWatcher lists it, the pixels of
a screenshot (is the icon visible against the panel, is the window drawn), a plain window to put
in front of the app's, and the checks themselves, written once against the small `RealDesktop`
interface that each desktop module (sway.py, xfce.py, ...) implements.

A desktop module defines `make_desktop(artefacts)` and `CHECKS`, a list of `Check`s. The runner
(run_desktop.py) starts the desktop once, then runs each check with a fresh app and cleans up
after it, so that one failing check does not spoil the next."""

import base64
import ctypes
import os
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

E2E_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if E2E_DIR not in sys.path:
    sys.path.insert(0, E2E_DIR)

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

from harness.processes import end_process, process_ended  # noqa: E402
from harness.service import LocalService, OtherDevice  # noqa: E402
from harness.user import sign_in_with_password, start_timer  # noqa: E402
from harness.waiting import wait_until  # noqa: E402
from harness.webdriver import Driver  # noqa: E402
from harness.world import (APP_ENTRY, PAGE_WATCH, QUIT_BOUND_S, cmake_cache_value,  # noqa: E402
                           install_link_handlers)

APP_ID = "com.hourglade.desktop"
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
ITEM_PATH = "/com/hourglade/desktop/StatusNotifierItem"  # the app's own item, with or without a watcher
MENU_IFACE = "com.canonical.dbusmenu"


def portal_services(*backends):
    """The bus names of the desktop portal with the given backends ("gtk", "gnome", ...): a
    desktop's session offers them, and GTK programs and panels ask the portal for settings.
    The session's bus offers only the services each desktop names (its BUS_SERVICES)."""
    return ["org.freedesktop.portal.Desktop", "org.freedesktop.portal.Documents",
            "org.freedesktop.impl.portal.PermissionStore",
            *(f"org.freedesktop.impl.portal.desktop.{backend}" for backend in backends)]

OTHER_WINDOW_TITLE = "Other window"
# The colour of the plain window put in front of the app's: nothing in the app is this magenta.
OTHER_WINDOW_RGB = (255, 0, 255)
# A running time as the app writes it: hours, ":", two-digit minutes (a space may lead).
RUNNING_TIME = re.compile(r"\b\d+:\d\d\b")
# WCAG's least contrast for graphical objects: below it a glyph is not reliably seen.
ICON_CONTRAST = 3.0
# Menu text stands out far more than any window behind a menu's edge does.
TEXT_CONTRAST = 7.0
ICON_MIN_PIXELS = 12  # that many pixels of that contrast make a glyph, not a stray dot


# --- Pixels -------------------------------------------------------------------------------------

@dataclass
class Rect:
    x: int
    y: int
    width: int
    height: int

    def centre(self):
        return self.x + self.width // 2, self.y + self.height // 2


def luminance(rgb):
    def channel(c):
        c = c / 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast_ratio(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


class Picture:
    """A screenshot (PNG) read into RGB triples."""

    def __init__(self, path, pixbuf=None):
        self.path = path
        pixbuf = pixbuf or GdkPixbuf.Pixbuf.new_from_file(path)
        self._pixbuf = pixbuf
        self.width, self.height = pixbuf.get_width(), pixbuf.get_height()
        self._stride = pixbuf.get_rowstride()
        self._channels = pixbuf.get_n_channels()
        self._data = pixbuf.get_pixels()

    @classmethod
    def from_png_bytes(cls, data):
        loader = GdkPixbuf.PixbufLoader.new_with_type("png")
        loader.write(data)
        loader.close()
        return cls(None, loader.get_pixbuf())

    @classmethod
    def from_argb32(cls, data, width, height, stride):
        """A picture from 32-bit ARGB pixels in the machine's byte order (little-endian: B, G,
        R, A in memory), as Qt's images and KWin's screenshots hold them."""
        swapped = bytearray(data)
        swapped[0::4], swapped[2::4] = swapped[2::4], swapped[0::4]
        return cls(None, GdkPixbuf.Pixbuf.new_from_bytes(
            GLib.Bytes.new(bytes(swapped)), GdkPixbuf.Colorspace.RGB, True, 8, width, height,
            stride))

    def save(self, path):
        self._pixbuf.savev(path, "png", [], [])
        self.path = path

    def pixel(self, x, y):
        at = y * self._stride + x * self._channels
        return tuple(self._data[at:at + 3])

    def row(self, y, rect):
        """The bytes of row y within rect's columns."""
        start = y * self._stride + max(0, rect.x) * self._channels
        return self._data[start:start + rect.width * self._channels]

    def pixels(self, rect):
        x0, y0 = max(0, rect.x), max(0, rect.y)
        x1 = min(self.width, rect.x + rect.width)
        y1 = min(self.height, rect.y + rect.height)
        return [self.pixel(x, y) for y in range(y0, y1) for x in range(x0, x1)]

    def most_common(self, rect):
        counts = {}
        for rgb in self.pixels(rect):
            counts[rgb] = counts.get(rgb, 0) + 1
        return max(counts, key=counts.get) if counts else None


@dataclass
class IconContrast:
    background: tuple
    best_ratio: float
    pixels: int  # pixels that changed since the empty panel and stand out from its background

    @property
    def visible(self):
        return self.pixels >= ICON_MIN_PIXELS

    def __str__(self):
        return (f"{self.pixels} pixels of contrast >= {ICON_CONTRAST} against the panel's "
                f"{'#%02x%02x%02x' % self.background}, best {self.best_ratio:.2f}:1")


def icon_contrast(before, after, area):
    """How well the tray icon that appeared between two screenshots stands out from the panel:
    only pixels that changed in `area` count, each by its contrast with the panel's colour."""
    background = before.most_common(area)
    best, count = 1.0, 0
    for old, new in zip(before.pixels(area), after.pixels(area)):
        if old == new:
            continue
        ratio = contrast_ratio(new, background)
        best = max(best, ratio)
        if ratio >= ICON_CONTRAST:
            count += 1
    return IconContrast(background, best, count)


def glyph_contrast(picture, icon, panel):
    """How well an icon whose place the desktop tells (`icon`, a Rect) stands out from its
    panel: every pixel of that place counts, by its contrast with the panel's commonest
    colour (the commonest of `panel`)."""
    background = picture.most_common(panel)
    ratios = [contrast_ratio(p, background) for p in picture.pixels(icon)]
    return IconContrast(background, max(ratios, default=1.0),
                        sum(r >= ICON_CONTRAST for r in ratios))


def match_offset(screen, page, area, stride=7):
    """Where in `area` (a Rect of `screen`) the page's own picture is drawn, and how well: the
    offset with the least mean difference per channel over a grid of samples. Gives (mean
    difference, x, y); (255.0, 0, 0) when the page cannot lie whole on the screen there."""
    samples = [(i, j) for j in range(0, page.height, stride * 3)
               for i in range(0, page.width, stride * 3)]
    page_samples = [page.pixel(i, j) for i, j in samples]

    def difference(left, top, points, expected):
        total = 0
        for (i, j), want in zip(points, expected):
            got = screen.pixel(left + i, top + j)
            total += abs(got[0] - want[0]) + abs(got[1] - want[1]) + abs(got[2] - want[2])
        return total / (3 * max(1, len(points)))

    best = None
    for dy in range(0, max(1, area.height - page.height + 1)):
        for dx in range(0, max(1, area.width - page.width + 1)):
            left, top = area.x + dx, area.y + dy
            if left < 0 or top < 0 or left + page.width > screen.width or \
                    top + page.height > screen.height:
                continue  # a window partly off the screen is not all drawn
            d = difference(left, top, samples[::4], page_samples[::4])
            if best is None or d < best[0]:
                best = (d, left, top)
    if best is None:
        return (255.0, 0, 0)
    _, left, top = best
    return (difference(left, top, samples, page_samples), left, top)


def changed_box(before, after, area):
    """The smallest Rect around the pixels of `area` that differ between two screenshots (where
    a tray icon was drawn), or None."""
    xs, ys = [], []
    for y in range(max(0, area.y), min(after.height, area.y + area.height)):
        for x in range(max(0, area.x), min(after.width, area.x + area.width)):
            if before.pixel(x, y) != after.pixel(x, y):
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return Rect(min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)


def _largest_patch(points, gap=2):
    """The largest group of points that touch each other (within `gap` pixels), as a Rect."""
    left = set(points)
    best, best_size = None, 0
    while left:
        seed = left.pop()
        patch, todo = [seed], [seed]
        while todo:
            x, y = todo.pop()
            for dy in range(-gap, gap + 1):
                for dx in range(-gap, gap + 1):
                    near = (x + dx, y + dy)
                    if near in left:
                        left.remove(near)
                        patch.append(near)
                        todo.append(near)
        if len(patch) > best_size:
            xs, ys = [p[0] for p in patch], [p[1] for p in patch]
            best = Rect(min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)
            best_size = len(patch)
    return best


def menu_lines(before, after, pointer, reach=400):
    """The middle of each line of text in a menu that opened near the pointer between two
    screenshots, top to bottom. The menu is the largest patch of change: smaller changes (a
    clock ticking in a window, the pointer moving) are left out."""
    px, py = pointer
    area = Rect(px - reach, py - reach, 2 * reach, 2 * reach)
    area.x, area.y = max(0, area.x), max(0, area.y)
    area.width = min(after.width, px + reach) - area.x
    area.height = min(after.height, py + reach) - area.y
    changed = []
    for y in range(area.y, area.y + area.height):
        if before.row(y, area) == after.row(y, area):
            continue
        for x in range(area.x, area.x + area.width):
            if abs(x - px) < 40 and abs(y - py) < 40:
                continue
            if before.pixel(x, y) != after.pixel(x, y):
                changed.append((x, y))
    box = _largest_patch(changed)
    if box is None:
        return []
    background = after.most_common(box)
    # Inside the menu's frame and shadow, away from the pointer: only text is dark there.
    inner = [x for x in range(box.x + 6, box.x + box.width - 6) if abs(x - px) >= 40]
    inked = [y for y in range(box.y, box.y + box.height)
             if sum(1 for x in inner if after.pixel(x, y) != background
                    and contrast_ratio(after.pixel(x, y), background) >= TEXT_CONTRAST) >= 3]
    bands = []
    for y in inked:
        if bands and y - bands[-1][1] <= 6:  # a line's descenders belong to it
            bands[-1][1] = y
        else:
            bands.append([y, y])
    # A band of a row or two is the menu's frame (LXQt draws a dark one), not a line of text.
    return [(box.x + box.width // 2, (top + bottom) // 2) for top, bottom in bands
            if bottom - top >= 2]


def looks_drawn(picture, rect):
    """A window's content is drawn when its area holds many colours (text, controls), not one
    flat fill (a window mapped before its first frame, or a black one)."""
    colours = set(picture.pixels(rect))
    return len(colours) >= 24, len(colours)


def share_of_colour(picture, rect, rgb, tolerance=8):
    pixels = picture.pixels(rect)
    near = sum(1 for p in pixels if all(abs(a - b) <= tolerance for a, b in zip(p, rgb)))
    return near / max(1, len(pixels))


# --- The session bus: the desktop's watcher, the app's item ---------------------------------------

class SessionBus:
    """A connection of the checks' own to the private session bus."""

    def __init__(self):
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def close(self):
        self.bus.close_sync(None)

    def call(self, dest, path, iface, method, args=None, timeout_ms=5000):
        return self.bus.call_sync(dest, path, iface, method, args, None,
                                  Gio.DBusCallFlags.NONE, timeout_ms, None).unpack()

    def name_owner(self, name):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner",
                             GLib.Variant("(s)", (name,)))[0]
        except GLib.Error:
            return None

    def pid_of(self, name):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                             GLib.Variant("(s)", (name,)))[0]
        except GLib.Error:
            return None

    def app_pid(self):
        """The process that owns the app's single-instance name, or None."""
        return self.pid_of(APP_ID)

    def get_property(self, dest, path, iface, name):
        return self.call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (iface, name)))[0]


@dataclass
class TrayItem:
    """One item as the watcher lists it: `service` is a bus name, `path` its object."""
    bus: SessionBus
    service: str
    path: str

    def prop(self, name):
        return self.bus.get_property(self.service, self.path, ITEM_IFACE, name)

    def tooltip(self):
        """(title, text) of the item's ToolTip, which every host shows on hover."""
        _icon, _pixmaps, title, text = self.prop("ToolTip")
        return title, text

    def label(self):
        try:
            return self.prop("XAyatanaLabel")
        except GLib.Error:
            return ""

    def menu_path(self):
        return self.prop("Menu")

    def menu(self):
        """The menu's first level as (id, label) pairs; separators have the label None."""
        _revision, (_id, _props, children) = self.bus.call(
            self.service, self.menu_path(), MENU_IFACE, "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])))
        return [(child_id, None if props.get("type") == "separator" else props.get("label"))
                for child_id, props, _grandchildren in children]

    def send_menu_click(self, label):
        """The event a host's menu sends when the item with this label is chosen."""
        ids = [item_id for item_id, text in self.menu() if text == label]
        if not ids:
            raise AssertionError(f"no tray menu item {label!r} in {self.menu()!r}")
        self.bus.call(self.service, self.menu_path(), MENU_IFACE, "Event",
                      GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))


def registered_items(bus):
    """The items the desktop's own watcher lists (empty when there is no watcher)."""
    try:
        return list(bus.get_property(WATCHER, "/StatusNotifierWatcher", WATCHER,
                                     "RegisteredStatusNotifierItems"))
    except GLib.Error:
        return []


def wait_for_watcher(present, limit=15.0):
    """Waits until a StatusNotifierWatcher is on the session bus (`present`) or gone from it."""
    bus = SessionBus()
    try:
        wait_until("a watcher on the bus" if present else "the watcher to leave the bus",
                   lambda: (bus.name_owner(WATCHER) is not None) == present, limit=limit)
    finally:
        bus.close()


def item_of_pid(bus, pid):
    """The tray item of process `pid` as the desktop's watcher lists it, or None."""
    for entry in registered_items(bus):
        # Watchers list an item as "NAME/PATH" or "NAME" (the default path); GNOME's extension
        # lists one that registered by its path as "NAME@PATH".
        if "@/" in entry:
            service, _, path = entry.partition("@")
        else:
            service, slash, path = entry.partition("/")
            path = slash + path if slash else "/StatusNotifierItem"
        if bus.pid_of(service) == pid:
            return TrayItem(bus, service, path)
    return None


# --- Processes ----------------------------------------------------------------------------------

def end_pid(pid, grace=5.0):
    """SIGTERM (which the app answers with its stop on quit), then SIGKILL."""
    if pid is None or process_ended(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + grace
    while time.monotonic() < end and not process_ended(pid):
        time.sleep(0.05)
    if not process_ended(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def run(argv, env=None, timeout=20, check=True):
    """A short command; gives its standard output."""
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} ended with {done.returncode}: {done.stderr.strip()}")
    return done.stdout


_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _end_with_parent():
    # A run cut short by its time limit must not leave a compositor, a panel or a bus behind.
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class Background:
    """A long-running helper (a panel, a window, a compositor) with its output in a log; it
    ends with the checks' process should that end first."""

    def __init__(self, argv, log_path, env=None, **popen):
        self.argv = argv
        self._log = open(log_path, "ab")
        popen.setdefault("stdin", subprocess.DEVNULL)
        self.process = subprocess.Popen(argv, env=env, stdout=self._log, stderr=subprocess.STDOUT,
                                        preexec_fn=_end_with_parent, **popen)

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def stop(self, grace=5.0):
        if self.process.stdin is not None:
            self.process.stdin.close()
        end_process(self.process, grace)
        self._log.close()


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
    """A system bus of this session's own, for compositors that ask the system bus for logind,
    accounts and colour services: they must never reach the machine's."""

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


def wayland_env(base, wayland_display, desktop, extra=None):
    """The environment of a program the user starts in a Wayland session with no X server."""
    env = dict(base, WAYLAND_DISPLAY=wayland_display, GDK_BACKEND="wayland",
               QT_QPA_PLATFORM="wayland", XDG_SESSION_TYPE="wayland",
               XDG_CURRENT_DESKTOP=desktop)
    env.update(extra or {})
    env.pop("DISPLAY", None)
    return env


# --- The desktop interface ------------------------------------------------------------------------

@dataclass
class WindowState:
    rect: Rect
    focused: bool      # has the keyboard focus, as the desktop tells
    on_top: bool       # drawn in front of every other window on its workspace
    minimised: object  # True/False, or None on a desktop that has no minimised windows
    title: str = ""
    # In the lists the desktop keeps of running apps' windows (its window switcher, its dash):
    # True/False, or None on a desktop that keeps no such list of its own.
    listed: object = None


class RealDesktop:
    """What a desktop module provides. Every answer comes from the desktop itself (its IPC, the
    X server's properties, its screenshots), never from the app."""

    name = "desktop"

    def __init__(self, artefacts):
        self.artefacts = artefacts

    # Life
    def start(self): raise NotImplementedError
    def close(self): raise NotImplementedError
    def app_env(self, base): raise NotImplementedError  # the environment apps run in here

    # Seeing
    def screenshot(self, path): raise NotImplementedError
    def window_of_pid(self, pid): raise NotImplementedError  # WindowState or None
    def tray_area(self): raise NotImplementedError  # Rect where the host draws tray items

    def tray_icon_contrast(self, run_, before, after):
        """How well the app's icon stands out from the panel in `after` (IconContrast): by
        default the pixels of the tray area that changed since `before`, the empty panel. A
        desktop that tells where it drew the icon measures the icon's own pixels there."""
        return icon_contrast(before, after, self.tray_area())

    def tray_item_shown(self, run_):
        """Whether the host shows the app's item, beyond its watcher listing it (which the
        checks see themselves). A desktop whose watcher outlives its panel, or whose panel
        draws the item in a place it tells, says here whether the item is drawn again."""
        return True

    def set_dark_panel(self, dark):
        """Turns the panel dark (True) as a user does in its settings, or back to its default;
        only desktops with the tray_icon_stands_out_from_a_dark_panel check have this."""
        raise NotImplementedError

    # Doing, as a user does
    def launch_app(self, run_):
        """Launches the app as the desktop's launcher does: through its desktop entry."""
        run(["gtk-launch", APP_ENTRY], env=run_.env, timeout=20)

    def activate_window_of_pid(self, pid):
        """Gives that window the focus as a click on it does. Desktops that give a newly
        mapped window the focus themselves need nothing here."""

    def close_window_of_pid(self, pid): raise NotImplementedError
    def click(self, x, y, button): raise NotImplementedError
    def press_keys(self, *keys): raise NotImplementedError  # key names as xdotool spells them

    def user_input(self):
        """One key press the app does not act on: input that the desktop counts as activity."""
        self.press_keys("Shift_L")

    # The tray host
    def start_tray_host(self): raise NotImplementedError
    def stop_tray_host(self): raise NotImplementedError
    def tray_host_running(self): raise NotImplementedError

    def tray_icon_spot(self, run_):
        """Where to click the app's icon: the middle of what appeared on the panel since it
        was empty. A desktop that knows where its host puts the only item overrides this (an
        icon the panel's own colour cannot be found in pixels)."""
        icon = wait_until("the icon on the panel", lambda: changed_box(
            run_.empty_panel, run_.shot("panel-before-the-menu"), self.tray_area()), limit=5)
        return icon.centre()

    def choose_in_tray_menu(self, run_, item, label):
        """Chooses `label` in the item's menu as a user does: a right click on the icon where
        the host drew it, then a click on the line of that label in the menu the host opened
        (the menu's lines in the order the app gave them). Gives the monotonic time of the
        click on the label."""
        x, y = self.tray_icon_spot(run_)
        before = run_.shot("before-the-menu")
        self.click(x, y, "right")
        labels = [text for _id, text in item.menu() if text is not None]
        name = f"tray-menu-for-{label.replace(' ', '-')}"
        lines = wait_until("the host's menu", lambda: (
            r := menu_lines(before, run_.shot(name), (x, y))) and len(r) == len(labels) and r,
            limit=5, every=0.3)
        clicked = time.monotonic()
        self.click(*lines[labels.index(label)], "left")
        return clicked


# --- One run on one desktop -------------------------------------------------------------------------

class Run:
    """The desktop, the local service, the driver and the app of one desktop's checks."""

    def __init__(self, build_dir, artefacts, desktop):
        self.build_dir = build_dir
        self.artefacts = artefacts
        self.desktop = desktop
        self.bus = SessionBus()
        self.app_binary = os.path.join(build_dir, "host", "hourglade")
        install_link_handlers(self.app_binary)
        self.service = LocalService(
            os.path.join(build_dir, "localservice", "hourglade-localservice"),
            os.path.join(os.environ["XDG_DATA_HOME"], "hourglade-local"), artefacts,
            cmake_cache_value(build_dir, "HOURGLADE_AUTH_PUBLIC_KEY"))
        self.other = OtherDevice(self.service)
        self.env = without_installed_data(desktop.app_env(dict(os.environ)))
        self.driver = None
        self.window = None
        self.app_pid = None
        self.helpers = []
        self.shot_number = 0
        # The panel as it is before any app has an item on it: what an icon is compared with.
        self.empty_panel = self.shot("empty-panel")

    # --- Artefacts --------------------------------------------------------------------------

    def shot(self, name):
        """A screenshot of the whole desktop, kept with the artefacts; gives the Picture."""
        self.shot_number += 1
        path = os.path.join(self.artefacts, f"{self.shot_number:02d}-{name}.png")
        self.desktop.screenshot(path)
        return Picture(path)

    # --- The app --------------------------------------------------------------------------------

    def start_app(self):
        """Starts the app through the driver; waits for its page to leave the start screen.
        Gives the driver session."""
        if self.driver is None:
            self.driver = Driver(self.env, os.path.join(self.artefacts, "app-and-driver.log"))
        self.window = self.driver.start_app(self.app_binary)
        self.app_pid = wait_until("the app to own its bus name", self.bus.app_pid, limit=20)
        wait_until("the page to leave the start screen",
                   lambda: self.window.find_all("main.login-shell, main.app-shell"), limit=30)
        self.window.execute(PAGE_WATCH)
        return self.window

    def signed_in_app(self):
        """The app started and on its main screen: signed in with the password the first time,
        restored from the keyring after that."""
        window = self.start_app()
        if window.find_all("main.login-shell"):
            sign_in_with_password(self, window, limit=30)
        window.wait_for(".start-button:enabled", limit=20)
        return window

    def start_timer(self, work):
        """Starts a timer in the window and waits until the service has it and the app's host
        follows it (its item's tooltip title shows the running time: the page has handed the
        timer over, so a quit now stops it); gives the timer."""
        start_timer(self.window, work)
        timer = wait_until("the service to have the timer",
                           lambda: (t := self.other.running_timer()) and
                           t["description"] == work and t)
        item = TrayItem(self.bus, f"org.kde.StatusNotifierItem-{self.app_pid}-1", ITEM_PATH)
        wait_until("the app to follow the timer",
                   lambda: RUNNING_TIME.search(item.tooltip()[0]))
        return timer

    def page_picture(self):
        """The page as the engine renders it: the driver's screenshot of the web view (seen
        to take about half a minute here, hence the longer timeout)."""
        return Picture.from_png_bytes(base64.b64decode(
            self.window.call("GET", "/screenshot", timeout=60)))

    def app_item(self, limit=15.0):
        """The app's tray item as the desktop's watcher lists it."""
        return wait_until("the app's item among the desktop's tray items",
                          lambda: self.app_pid and item_of_pid(self.bus, self.app_pid),
                          limit=limit)

    def wait_app_ended(self, limit):
        pid = self.app_pid
        wait_until("the app to end", lambda: process_ended(pid), limit=limit, every=0.01)
        wait_until("the app's bus name to be free", lambda: self.bus.app_pid() is None)
        if self.window is not None:
            self.window.delete()
        self.window, self.app_pid = None, None

    def stops_of(self, timer_id):
        """(reason, status, body) of each stop the service received for this timer."""
        return [((r["body"] or {}).get("reason"), r["status"], r["body"])
                for r in self.service.requests("/api/v1/timer/stop", "POST")
                if (r["body"] or {}).get("timerId") == timer_id]

    def heartbeats_of(self, timer_id):
        return [r for r in self.service.requests("/api/v1/timer/heartbeat", "POST")
                if (r["body"] or {}).get("timerId") == timer_id]

    # --- Other windows ----------------------------------------------------------------------------

    def open_other_window(self):
        """A plain window of another application, opened after the app's: the desktop puts it
        in front and gives it the focus. Gives its pid."""
        log = os.path.join(self.artefacts, "other-window.log")
        helper = Background([sys.executable, os.path.join(os.path.dirname(__file__),
                                                          "other_window.py")], log, env=self.env,
                            stdin=subprocess.PIPE)
        self.helpers.append(helper)
        wait_until("the other window on the desktop",
                   lambda: self.desktop.window_of_pid(helper.pid), limit=20)
        self.desktop.activate_window_of_pid(helper.pid)
        wait_until("the other window to have the focus",
                   lambda: (w := self.desktop.window_of_pid(helper.pid)) and w.focused, limit=15)
        return helper.pid

    def launch_from_other_window(self):
        """The last other window launches the app's desktop entry, as a launcher does, with an
        activation token the desktop granted it."""
        entry = os.path.join(os.environ["XDG_DATA_HOME"], "applications", APP_ENTRY)
        stdin = self.helpers[-1].process.stdin
        stdin.write(f"launch {entry}\n".encode())
        stdin.flush()

    # --- Between checks -----------------------------------------------------------------------------

    def clean_up(self):
        """Ends what a check left: the app (by SIGTERM, then SIGKILL), other windows, a timer
        still running on the service; restarts the tray host if the check stopped it."""
        if self.window is not None:
            self.window.delete()
            self.window = None
        for pid in {self.app_pid, self.bus.app_pid()} - {None}:
            end_pid(pid)
        self.app_pid = None
        # The next check's app must find the name free, or it only hands over to this one.
        wait_until("the app's bus name to be free", lambda: self.bus.app_pid() is None,
                   limit=10)
        if self.driver is not None:
            self.driver.stop()
            self.driver = None
        for helper in self.helpers:
            helper.stop(grace=2)
        self.helpers.clear()
        running = self.other.running_timer()
        if running is not None:
            self.other.stop_timer(running["id"])
        if not self.desktop.tray_host_running():
            self.desktop.start_tray_host()

    def close(self):
        self.clean_up()
        self.service.stop()
        self.bus.close()


# --- Checks -----------------------------------------------------------------------------------------

@dataclass
class Check:
    fn: object
    limit: float
    name: str = field(default="")

    def __post_init__(self):
        self.name = self.name or self.fn.__name__


def figure(text):
    print(f"figure: {text}", flush=True)


# Mean difference per channel (0-255) below which the window shows what the page renders:
# the window's frame and a compositor's rounding stay under it, another screen does not.
PAGE_MATCH_LIMIT = 14


def _assert_shows_page(run_, state, name):
    """The desktop's screenshot shows, inside the window's rectangle, the page as the engine
    renders it."""
    last = []
    # The driver's screenshot is slow (up to half a minute on a busy machine), and the page does
    # not change meanwhile: taken once, while the desktop's own is taken until the two agree.
    page = run_.page_picture()
    def matches():
        picture = run_.shot(name)
        last[:] = [match_offset(picture, page, state.rect)]
        return last[0][0] <= PAGE_MATCH_LIMIT and picture
    try:
        return wait_until("the window to show the page", matches, limit=10, every=1.0)
    finally:
        if last:
            figure(f"{name}: the page drawn at {last[0][1]},{last[0][2]}, mean difference "
                   f"{last[0][0]:.1f} per channel")


def window_is_drawn(run_):
    """The app's window is on the desktop, drawn (not a flat fill), and shows the page as the
    engine renders it."""
    run_.signed_in_app()
    state = wait_until("the desktop to show the app's window",
                       lambda: run_.desktop.window_of_pid(run_.app_pid))
    picture = wait_until("the window's content in a screenshot",
                         lambda: (p := run_.shot("window")) and looks_drawn(p, state.rect)[0] and p,
                         limit=10)
    figure(f"window {state.rect.width}x{state.rect.height} at {state.rect.x},{state.rect.y}, "
           f"{looks_drawn(picture, state.rect)[1]} colours")
    _assert_shows_page(run_, state, "window-page")


def _assert_app_in_front(run_, how):
    state = wait_until(f"{how} to give the app's window the focus",
                       lambda: (w := run_.desktop.window_of_pid(run_.app_pid)) and w.focused and w,
                       limit=8)
    assert state.on_top, f"{how}: the app's window has the focus but is not in front: {state}"
    name = f"after-{how.replace(' ', '-')}"
    picture = run_.shot(name)
    covered = share_of_colour(picture, state.rect, OTHER_WINDOW_RGB)
    assert covered < 0.2, f"{how}: {covered:.0%} of the app's window is the other window"
    _assert_shows_page(run_, state, name + "-page")


def second_launch_brings_window_forward(run_):
    """A second launch from the desktop's launcher brings the app's window, behind another
    window, to the front with the focus."""
    run_.signed_in_app()
    run_.open_other_window()
    run_.shot("other-window-in-front")
    run_.desktop.launch_app(run_)
    _assert_app_in_front(run_, "second launch")


def open_from_tray_brings_window_forward(run_):
    """"Open Hourglade" in the tray menu brings the window, behind another, to the front."""
    run_.signed_in_app()
    item = run_.app_item()
    run_.open_other_window()
    run_.desktop.choose_in_tray_menu(run_, item, "Open Hourglade")
    _assert_app_in_front(run_, "Open Hourglade")


def tray_icon_stands_out_from_the_panel(run_):
    """The icon that appears with the app stands out from the panel it is drawn on."""
    run_.signed_in_app()
    run_.app_item()
    _assert_icon_stands_out(run_)


def _assert_icon_stands_out(run_):
    last = []
    def probe():
        last[:] = [run_.desktop.tray_icon_contrast(run_, run_.empty_panel,
                                                   run_.shot("panel-with-the-app"))]
        return last[0].visible
    try:
        wait_until("the icon to stand out from the panel", probe, limit=8, every=1.0)
    finally:
        if last:
            figure(f"icon: {last[0]}")


def tray_shows_running_time(run_):
    """With a timer running, the running time is where every host shows it on hover: the
    item's tooltip title, after "Hourglade" (some hosts show nothing else of the tooltip)."""
    run_.signed_in_app()
    item = run_.app_item()
    timer = run_.start_timer("Checking the panel")
    try:
        title, _text = wait_until(
            "a running time in the tooltip's title",
            lambda: (t := item.tooltip()) and RUNNING_TIME.search(t[0]) and t, limit=10)
    finally:
        figure(f"tooltip while {timer['description']!r} runs: {item.tooltip()!r}, "
               f"label {item.label()!r}")
    assert title.startswith("Hourglade "), title


def tray_survives_host_restarts(run_, cycles=10):
    """The tray host is killed and started again `cycles` times; each time the app's item is
    listed again by the new host's watcher (which the host draws from)."""
    run_.signed_in_app()
    run_.app_item()
    # A timer runs: a host that shows the running time beside the icon must show it again.
    run_.start_timer("Through the restarts")
    back = 0
    for cycle in range(1, cycles + 1):
        run_.desktop.stop_tray_host()
        run_.desktop.start_tray_host()
        try:
            run_.app_item(limit=10)
            wait_until("the host to show the item again",
                       lambda: run_.desktop.tray_item_shown(run_), limit=15, every=0.5)
            back += 1
        except AssertionError as missing:
            run_.shot(f"restart-{cycle}-missing")
            print(f"cycle {cycle}: {missing}", flush=True)
    run_.shot("after-the-restarts")
    figure(f"the item came back after {back} of {cycles} tray host restarts")
    assert back == cycles, f"the item came back after only {back} of {cycles} restarts"


def tray_menu_stop_and_quit(run_):
    """The tray menu's "Stop timer" stops the timer on the service; "Quit Hourglade" ends the
    app with the stop on quit."""
    run_.signed_in_app()
    item = run_.app_item()
    timer = run_.start_timer("Stopped from the tray")
    run_.desktop.choose_in_tray_menu(run_, item, "Stop timer")
    stops = wait_until("the service to receive the stop", lambda: run_.stops_of(timer["id"]))
    assert [(r, s) for r, s, _b in stops] == [("user", 200)], stops
    run_.window.button("Start this work")

    timer = run_.start_timer("Quit from the tray")
    started = run_.desktop.choose_in_tray_menu(run_, item, "Quit Hourglade")
    run_.wait_app_ended(QUIT_BOUND_S + 2)
    figure(f"from the click on \"Quit Hourglade\" to the end of the process "
           f"{time.monotonic() - started:.2f} s")
    assert [(r, s) for r, s, _b in run_.stops_of(timer["id"])] == [("exit", 200)]


def _without_tray_host(run_):
    run_.desktop.stop_tray_host()
    wait_until("no watcher on the bus", lambda: run_.bus.name_owner(WATCHER) is None)


def no_tray_host_close_keeps_window_reachable(run_):
    """With no tray host, closing the window (the desktop's close binding) leaves it on the
    desktop, minimised where the desktop has that: nothing else would show the app runs."""
    _without_tray_host(run_)
    run_.signed_in_app()
    run_.start_timer("No panel here")
    run_.desktop.close_window_of_pid(run_.app_pid)
    time.sleep(1.5)  # what the desktop shows a moment after the close
    run_.shot("after-close-without-tray")
    assert not process_ended(run_.app_pid), "the app ended on close"
    state = run_.desktop.window_of_pid(run_.app_pid)
    assert state is not None, "closing the window hid it: nothing on the desktop reaches the app"
    # A desktop without minimised windows (sway) keeps the window where it is.
    assert state.minimised in (True, None), f"the window stayed but is not minimised: {state}"
    assert state.listed in (True, None), \
        f"the window is not where the desktop lists running apps' windows: {state}"


def quit_from_the_desktop(run_, how, ask):
    """With no tray host, `ask()` (a Quit of the desktop's own) ends the app with the stop on
    quit; `ask` gives what to say should the app stay."""
    _without_tray_host(run_)
    run_.signed_in_app()
    timer = run_.start_timer("Quit from the desktop")
    said = ask()
    try:
        run_.wait_app_ended(QUIT_BOUND_S + 2)
    except AssertionError as still_running:
        raise AssertionError(f"{how} left the app running ({said})") from still_running
    assert [(r, s) for r, s, _b in run_.stops_of(timer["id"])] == [("exit", 200)]


def desktop_quit_stops_the_timer(run_):
    """With no tray host, the desktop's Quit (`gapplication action ... quit`, what a dash's or
    app menu's Quit sends) ends the app with the stop on quit."""
    def ask():
        asked = subprocess.run(["gapplication", "action", APP_ID, "quit"], env=run_.env,
                               capture_output=True, text=True, timeout=10)
        return f"gapplication ended with {asked.returncode}: {asked.stderr.strip()!r}"
    quit_from_the_desktop(run_, "the desktop's Quit", ask)


def tray_icon_stands_out_from_a_dark_panel(run_):
    """The icon on a dark panel stands out as it does on the default light one."""
    light_panel = run_.empty_panel
    run_.desktop.set_dark_panel(True)
    try:
        run_.empty_panel = run_.shot("empty-dark-panel")
        tray_icon_stands_out_from_the_panel(run_)
    finally:
        run_.desktop.set_dark_panel(False)
        run_.empty_panel = light_panel


IDLE_LIMIT_S = 300
HEARTBEAT_EVERY_S = 30

TRAY_ICON_NAME = "hourglade-tray-symbolic"


def installed_data_dir():
    """A data folder of the session's own that holds the app's symbolic tray icon in hicolor,
    where the package installs it under /usr/share."""
    return os.path.join(os.environ["XDG_CACHE_HOME"], "installed-app")


def install_tray_icon():
    """Puts the tray icon in the installed data folder and that folder on XDG_DATA_DIRS, before
    the desktop starts: the desktop finds the icon from its start, as it finds an installed
    app's. The app runs as uninstalled unless a check gives it the folder too (Run.env)."""
    folder = os.path.join(installed_data_dir(), "icons", "hicolor", "symbolic", "apps")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(os.path.dirname(E2E_DIR), "icons", TRAY_ICON_NAME + ".svg"),
              "rb") as source, open(os.path.join(folder, TRAY_ICON_NAME + ".svg"), "wb") as target:
        target.write(source.read())
    dirs = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    share_with_bus_services(XDG_DATA_DIRS=installed_data_dir() + ":" + dirs)


def without_installed_data(env):
    """The environment with the installed data folder taken off XDG_DATA_DIRS."""
    dirs = [d for d in env.get("XDG_DATA_DIRS", "").split(":") if d != installed_data_dir()]
    return dict(env, XDG_DATA_DIRS=":".join(dirs) or "/usr/local/share:/usr/share")


def tray_icon_stands_out_installed(run_):
    """Installed, the app names its symbolic icon, which the host finds in the icon theme (the
    package puts it in hicolor; here a data folder of the session's own holds it, which the
    desktop has from its start), and the icon the host draws stands out from the panel as the
    uninstalled app's pixmap does."""
    uninstalled = run_.env
    run_.env = dict(uninstalled, XDG_DATA_DIRS=installed_data_dir() + ":" +
                    uninstalled["XDG_DATA_DIRS"])
    try:
        run_.signed_in_app()
        item = run_.app_item()
        assert item.prop("IconName") == TRAY_ICON_NAME, item.prop("IconName")
        _assert_icon_stands_out(run_)
    finally:
        run_.env = uninstalled


def _notification_box(run_, before, panel):
    """Where a notification appeared since `before`: the box of what changed on the screen
    outside the panel, once it is the size of a notification."""
    picture = run_.shot("notification")
    width, height = picture.width, picture.height
    above = Rect(0, 0, width, panel.y) if panel.y > 0 else None
    below = Rect(0, panel.y + panel.height, width, height - panel.y - panel.height)
    for area in (above, below):
        if area is None or area.height <= 0:
            continue
        box = changed_box(before, picture, area)
        if box is not None and box.width >= 120 and box.height >= 40:
            return box, picture
    return None


def notification_click_brings_window_forward(run_):
    """With the window hidden to the tray and another window in front, the timer is stopped on
    another device: at the app's next heartbeat the desktop shows the app's notification, and a
    click on it brings the window forward with the focus, and the notification goes."""
    run_.signed_in_app()
    run_.app_item()
    timer = run_.start_timer("Stopped on another computer")
    run_.desktop.close_window_of_pid(run_.app_pid)
    wait_until("the window hidden to the tray",
               lambda: run_.desktop.window_of_pid(run_.app_pid) is None, limit=10)
    run_.open_other_window()
    time.sleep(1)  # the other window's first frames
    before = run_.shot("before-the-notification")
    run_.other.stop_timer(timer["id"])
    box, shown = wait_until("the app's notification on the screen",
                            lambda: _notification_box(run_, before, run_.desktop.tray_area()),
                            limit=HEARTBEAT_EVERY_S + 30, every=1.0)
    figure(f"notification {box.width}x{box.height} at {box.x},{box.y}")
    time.sleep(1.5)  # the notification fades in: a click meanwhile may not reach it
    shown = run_.shot("notification-shown")
    run_.desktop.click(*box.centre(), "left")
    _assert_app_in_front(run_, "the notification's click")
    after = run_.shot("after-the-notification-click")
    same = sum(a == b for a, b in zip(shown.pixels(box), after.pixels(box)))
    share = same / max(1, box.width * box.height)
    figure(f"{share:.0%} of the notification's place unchanged after the click")
    assert share < 0.5, "the notification stayed on the screen after its click"


def idle_stop_after_five_minutes_without_input(run_):
    """An armed timer sends a heartbeat every 30 s while the user's last input (on the desktop's
    own seat) is less than 300 s old; with no input for 300 s the idle stop goes out with
    `idleSeconds` of at least 300. Both read in the local service's request log."""
    run_.signed_in_app()
    timer = run_.start_timer("Away from the desk")
    run_.desktop.user_input()
    last_input = time.monotonic()
    seen = {}  # heartbeat number -> when it was first seen in the log
    def stopped():
        for number in range(len(run_.heartbeats_of(timer["id"]))):
            seen.setdefault(number, time.monotonic())
        return run_.stops_of(timer["id"])
    try:
        # Without any heartbeat the guard is not running: no need to wait the five minutes.
        wait_until("a first heartbeat", lambda: (stopped(), seen)[1],
                   limit=HEARTBEAT_EVERY_S + 15, every=0.5)
        stops = wait_until("the idle stop", stopped, limit=IDLE_LIMIT_S + 90, every=0.5)
    finally:
        after_input = time.monotonic() - last_input
        times = [seen[n] for n in sorted(seen) if seen[n] > last_input]
        gaps = [b - a for a, b in zip(times, times[1:])]
        figure(f"{len(times)} heartbeats in the {after_input:.0f} s after the last input, "
               f"gaps {', '.join(f'{g:.0f}' for g in gaps) or 'none'} s")
    reason, status, body = stops[0]
    figure(f"idle stop: reason {reason!r}, idleSeconds {body.get('idleSeconds')}, "
           f"{after_input:.0f} s after the last input")
    assert len(times) >= IDLE_LIMIT_S // HEARTBEAT_EVERY_S - 2, f"too few heartbeats: {times}"
    # The spacing as the service saw it, polled each half second on a shared machine: a band
    # around the 30 s that tells "every tick" from "every other tick" or "twice a tick".
    assert all(HEARTBEAT_EVERY_S * 0.6 <= g <= HEARTBEAT_EVERY_S * 1.5 for g in gaps), gaps
    assert len(stops) == 1 and reason == "idle" and status == 200, stops
    assert body["idleSeconds"] >= IDLE_LIMIT_S, body
    assert after_input >= IDLE_LIMIT_S - 1, f"stopped {after_input:.0f} s after the last input"


COMMON_CHECKS = [
    Check(window_is_drawn, 120),
    Check(second_launch_brings_window_forward, 120),
    Check(open_from_tray_brings_window_forward, 120),
    Check(tray_icon_stands_out_from_the_panel, 60),
    Check(tray_shows_running_time, 60),
    Check(tray_survives_host_restarts, 300),
    Check(tray_menu_stop_and_quit, 60),
    Check(no_tray_host_close_keeps_window_reachable, 45),
    Check(desktop_quit_stops_the_timer, 45),
]


