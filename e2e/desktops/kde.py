#!/usr/bin/python3
"""The app on KDE Plasma (kwin_wayland on a virtual 1280 x 800 output, plasmashell, kded's
StatusNotifierWatcher), checked as its user sees it: from KWin's screenshots (ScreenShot2) and
KWin's own view of the windows (a KWin script), light (Breeze) and dark (Breeze Dark).
Plasma's panel takes no input from the tests, so where the panel would act on a click the
checks make the calls it makes (the menu's "clicked" event), and read the tooltip Plasma shows
on hover from the item the panel's watcher lists.
Runs inside a private desktop session (gnome_kde_run.sh puts it in one).
Usage: kde.py BUILD_DIR ARTEFACTS_DIR [--idle]"""

import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import time

from gnome_kde_common import (APP_ID, BLOCKER_TITLE, HEARTBEAT_PATH, App, Blocker, Checks,
                              Picture, SystemBus, bus_call, end_process, glyph_contrast,
                              luminance, match_offset, most_common, name_owner_pid,
                              share_with_bus_services, spawn, wait_until, wayland_env)
from gi.repository import Gio, GLib

WAYLAND_DISPLAY = "wayland-kde-test"
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
TRAY_TIME = re.compile(r"\d+:\d\d")
PAGE_MATCH_LIMIT = 14
IDLE_STOP_SECONDS = 300
RESTART_CYCLES = 10


class KWin:
    """kwin_wayland on a virtual output; windows are read through KWin scripts, whose print()
    lands in KWin's log."""

    def __init__(self, artefacts, env):
        self.log_path = os.path.join(artefacts, "kwin.log")
        # The packaged binary carries a file capability, which a container refuses to run; a
        # copy has none.
        binary = os.path.join(os.environ["XDG_RUNTIME_DIR"], "kwin_wayland")
        shutil.copyfile("/usr/bin/kwin_wayland", binary)
        os.chmod(binary, 0o755)
        self.process = spawn(
            [binary, "--virtual", "--width", "1280", "--height", "800", "--socket",
             WAYLAND_DISPLAY, "--no-lockscreen", "--no-global-shortcuts"],
            self.log_path, dict(env, KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1"))
        wait_until("KWin on the bus", lambda: self._alive() and name_owner_pid("org.kde.KWin"),
                   limit=60)
        self._scripts = itertools.count()

    def _alive(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"kwin_wayland ended with {self.process.returncode}")
        return True

    def run_script(self, body):
        """Runs a KWin script whose print() calls give one JSON value; gives that value."""
        number = next(self._scripts)
        marker = f"HG{os.getpid()}-{number}"
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], f"kwin-script-{number}.js")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"print({json.dumps(marker)} + ' ' + JSON.stringify((function () {{\n"
                    f"{body}\n}})()));\n")
        plugin = f"hourglade-check-{number}"
        bus_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                 GLib.Variant("(ss)", (path, plugin)))
        bus_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start")

        def printed():
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                for line in log:
                    if marker + " " in line:
                        return (json.loads(line.split(marker + " ", 1)[1]),)
            return None
        try:
            return wait_until("the KWin script's answer", printed, limit=10)[0]
        finally:
            bus_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                     GLib.Variant("(s)", (plugin,)))

    def windows(self):
        return self.run_script("""
          const list = workspace.clientList();
          const out = [];
          for (let i = 0; i < list.length; i++) {
            const c = list[i];
            const g = c.frameGeometry;
            out.push({ caption: c.caption, resourceClass: String(c.resourceClass),
              desktopFile: String(c.desktopFileName), x: g.x, y: g.y, width: g.width,
              height: g.height, active: c.active, minimized: c.minimized,
              stack: c.stackingOrder, normal: c.normalWindow, dock: c.dock,
              demandsAttention: c.demandsAttention });
          }
          return out;""")

    def activate(self, caption):
        return self.run_script(f"""
          const list = workspace.clientList();
          for (let i = 0; i < list.length; i++) {{
            if (list[i].caption === {json.dumps(caption)}) {{
              workspace.activeClient = list[i];
              return true;
            }}
          }}
          return false;""")

    def screenshot(self, path):
        """The whole workspace as KWin composes it, saved as PNG; gives the Picture."""
        read_end, write_end = os.pipe()
        try:
            fds = Gio.UnixFDList.new_from_array([write_end])
            reply, _ = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_with_unix_fd_list_sync(
                "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
                "CaptureWorkspace", GLib.Variant("(a{sv}h)", ({}, 0)), None,
                Gio.DBusCallFlags.NONE, 20000, fds, None)
        except BaseException:
            os.close(write_end)
            os.close(read_end)
            raise
        os.close(write_end)
        meta = reply.unpack()[0]
        chunks = []
        while chunk := os.read(read_end, 1 << 20):
            chunks.append(chunk)
        os.close(read_end)
        picture = Picture.from_argb32(b"".join(chunks), meta["width"], meta["height"],
                                      meta["stride"])
        picture.save(path)
        return picture

    def close(self):
        end_process(self.process)


class Plasma:
    """kded (the StatusNotifierWatcher) and plasmashell (the panel and its tray) on KWin."""

    def __init__(self, artefacts):
        self.artefacts = artefacts
        self.system_bus = SystemBus(os.environ["XDG_RUNTIME_DIR"])
        share_with_bus_services(DBUS_SYSTEM_BUS_ADDRESS=self.system_bus.address)
        self.env = wayland_env(WAYLAND_DISPLAY, "KDE", {
            "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "5"})
        self.kwin = KWin(artefacts, {k: v for k, v in self.env.items()
                                     if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")})
        share_with_bus_services(**{k: self.env[k] for k in (
            "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
            "KDE_SESSION_VERSION", "XDG_SESSION_TYPE")})
        self.kded = spawn(["kded5"], os.path.join(artefacts, "kded.log"), self.env)
        wait_until("the StatusNotifierWatcher", lambda: name_owner_pid(WATCHER), limit=30)
        # An opaque panel: by default it turns opaque only while a window touches it, and the
        # checks find the app's icon as the part of the panel that changes when it appears.
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "plasmashellrc"), "a",
                  encoding="utf-8") as rc:
            for panel in range(1, 21):
                rc.write(f"[PlasmaViews][Panel {panel}]\npanelOpacity=1\n\n")
        self.shell = None
        self.start_shell()

    def start_shell(self):
        self.shell = spawn(["plasmashell", "--no-respawn"],
                           os.path.join(self.artefacts, "plasmashell.log"), self.env)
        wait_until("the panel", self.panel, limit=60)
        wait_until("the panel's tray to register as host", lambda: self.watcher_property(
            "IsStatusNotifierHostRegistered"), limit=30)

    def restart_shell(self):
        end_process(self.shell)
        wait_until("the panel to go", lambda: self.panel() is None, limit=15)
        self.start_shell()

    def panel(self):
        for window in self.kwin.windows():
            if window["dock"] and window["resourceClass"] == "org.kde.plasmashell":
                return window
        return None

    def watcher_property(self, name):
        return bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameHasOwner",
                        GLib.Variant("(s)", (WATCHER,)))[0] and bus_call(
            WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", (WATCHER, name)))[0]

    def items(self):
        """The tray items the desktop's watcher lists, as bus name and object path."""
        found = []
        for entry in self.watcher_property("RegisteredStatusNotifierItems") or []:
            name, _, path = entry.partition("/")
            found.append((name, "/" + path if path else "/StatusNotifierItem"))
        return found

    def app_item(self):
        """The app's item among the listed ones, or None."""
        app_pid = name_owner_pid(APP_ID)
        for name, path in self.items():
            if app_pid is not None and name_owner_pid(name) == app_pid:
                return name, path
        return None

    def item_property(self, item, prop):
        name, path = item
        return bus_call(name, path, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", (ITEM_INTERFACE, prop)))[0]

    def click_menu(self, item, label):
        """What the panel sends when the user clicks a menu entry."""
        name, _ = item
        menu_path = self.item_property(item, "Menu")
        _, (_, _, children) = bus_call(name, menu_path, MENU_INTERFACE, "GetLayout",
                                       GLib.Variant("(iias)", (0, -1, [])))
        ids = [child_id for child_id, props, _ in children if props.get("label") == label]
        assert ids, f"no menu entry {label!r}"
        bus_call(name, menu_path, MENU_INTERFACE, "Event",
                 GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))

    def set_dark(self, dark):
        scheme = "BreezeDark" if dark else "BreezeLight"
        theme = "breeze-dark" if dark else "breeze-light"
        subprocess.run(["plasma-apply-colorscheme", scheme], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["plasma-apply-desktoptheme", theme], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def close(self):
        for process in (self.shell, self.kded):
            if process is not None:
                end_process(process)
        self.kwin.close()
        self.system_bus.stop()


# --- What the user sees -------------------------------------------------------------------------

def app_window(plasma):
    for window in plasma.kwin.windows():
        # KWin names a Wayland window by its app id, which GTK takes from the program's name.
        if window["normal"] and {window["resourceClass"], window["desktopFile"]} & {
                APP_ID, "hourglade"}:
            return window
    return None


def by_caption(plasma, caption):
    return next((w for w in plasma.kwin.windows() if w["caption"] == caption), None)


def changed_box(before, after, area):
    """The leftmost group of pixels of `area` that differ between two pictures, as the smallest
    rectangle holding it, or None. Groups are apart by at least 4 unchanged columns: the tray
    lays its icons out with gaps, and one item's appearing may redraw its neighbours' edges."""
    x, y, width, height = area
    changed = []
    for j in range(y, y + height):
        for i in range(x, x + width):
            a, b = before.pixel(i, j), after.pixel(i, j)
            if abs(a[0] - b[0]) + abs(a[1] - b[1]) + abs(a[2] - b[2]) > 24:
                changed.append((i, j))
    if not changed:
        return None
    columns = sorted({i for i, _ in changed})
    end = columns[0]
    for column in columns[1:]:
        if column - end > 4:
            break
        end = column
    group = [(i, j) for i, j in changed if i <= end]
    left, top = columns[0], min(j for _, j in group)
    return (left, top, end - left + 1, max(j for _, j in group) - top + 1)


class KdeChecks:
    def __init__(self, build_dir, artefacts):
        self.artefacts = artefacts
        self.checks = Checks("kde", artefacts)
        self.plasma = Plasma(artefacts)
        self.app = None
        self.blocker = None
        self.icon_box = None
        try:
            self.app = App(build_dir, artefacts, self.plasma.env)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.blocker is not None:
            self.blocker.close()
        if self.app is not None:
            self.app.close()
        self.plasma.close()

    def shot(self, name):
        return self.plasma.kwin.screenshot(os.path.join(self.artefacts, f"{name}.png"))

    def panel_area(self):
        panel = self.plasma.panel()
        return (panel["x"], panel["y"], panel["width"], panel["height"])

    def settled_panel(self, name):
        """A screenshot once the panel has stopped changing (it draws its applets one by one
        after it appears)."""
        last = [None]

        def same_twice():
            picture = self.shot(name)
            area = self.panel_area()
            previous, last[0] = last[0], picture
            return picture if previous is not None and \
                changed_box(previous, picture, area) is None else None
        return wait_until("the panel to settle", same_twice, limit=30, every=1)

    def start_app_with_timer(self, work):
        before = self.settled_panel("kde-panel-before-app")
        self.app.start()
        item = wait_until("the app's tray item in the desktop's watcher", self.plasma.app_item,
                          limit=20)
        self.app.sign_in_and_start_timer(work)
        wait_until("the window to settle", lambda: app_window(self.plasma), limit=20)
        # The app's icon is the part of the panel that changed when its item appeared (the
        # tray puts application items first, so nothing else moves).
        # Only the right half, where the tray is: the task manager on the left gets a button
        # for the window, and the clock and the desktop button on the right may change too.
        x, y, width, height = self.panel_area()
        clock_guard = 150
        tray = (x + width // 2, y, width // 2 - clock_guard, height)

        def icon_box():
            return changed_box(before, self.shot("kde-panel-with-app"), tray)
        try:
            self.icon_box = wait_until("the app's icon on the panel", icon_box, limit=15)
        except AssertionError:
            self.icon_box = None
        return item

    def window_drawn(self):
        window = wait_until("the app's window", lambda: app_window(self.plasma), limit=20)
        picture = self.shot("kde-window")
        page = self.app.page_picture()
        difference, x, y = match_offset(
            picture, page, (window["x"], window["y"], window["width"], window["height"]))
        assert difference <= PAGE_MATCH_LIMIT, (
            f"the window {window} does not show the page (mean difference {difference:.1f}; "
            f"kde-window.png)")
        return f"page drawn at {x},{y} (mean difference {difference:.1f}; kde-window.png)"

    def window_fits_above_panel(self):
        window = app_window(self.plasma)
        panel = self.plasma.panel()
        bottom = window["y"] + window["height"]
        assert bottom <= panel["y"], (
            f"the window's bottom {bottom - panel['y']:.0f} px lie under the panel "
            f"(window {window['height']:.0f} px tall at y {window['y']:.0f}; kde-window.png)")
        return f"window bottom at {bottom:.0f}, panel from {panel['y']:.0f}"

    def show_panel(self, dark, name):
        """Switches Plasma to Breeze Dark or Breeze and gives the panel's picture once it is
        drawn in the new colours."""
        self.plasma.set_dark(dark)

        def redrawn():
            picture = self.shot(name)
            shade = luminance(most_common(picture.region(*self.panel_area())))
            return picture if (shade < 0.2 if dark else shade > 0.4) else None
        return wait_until("the panel in the new colours", redrawn, limit=15)

    def icon_visible(self, dark):
        name = "kde-tray-dark" if dark else "kde-tray-light"
        picture = self.show_panel(dark, name)
        assert self.icon_box is not None, (
            "no part of the panel changed when the app's item appeared (kde-panel-before-app"
            ".png, kde-panel-with-app.png)")
        visible, best, background = glyph_contrast(picture, self.icon_box, self.panel_area())
        detail = (f"{visible} icon pixels at 3:1 or more on the {'dark' if dark else 'light'} "
                  f"panel {background}, best {best:.1f}:1, icon at {self.icon_box} ({name}.png)")
        assert visible >= 12, "the icon is not visible: " + detail
        return detail

    def tooltip_shows_time(self):
        item = self.plasma.app_item()
        _icon, _pixmaps, title, text = self.plasma.item_property(item, "ToolTip")
        detail = f"tooltip title {title!r}, text {text!r}"
        assert title == "Hourglade", detail
        assert TRAY_TIME.search(text), "the tooltip shows no running time: " + detail
        return detail

    def second_launch_brings_forward(self):
        self.blocker = Blocker(self.plasma.env, os.path.join(self.artefacts, "blocker.log"))
        self.put_blocker_in_front()
        # A launcher hands the app an activation token that KWin granted it.
        self.blocker.launch(self.app.desktop_file)
        return self.wait_forward("kde-second-launch", "a second launch from a launcher")

    def open_from_tray_brings_forward(self):
        self.put_blocker_in_front()
        self.plasma.click_menu(self.plasma.app_item(), "Open Hourglade")
        return self.wait_forward("kde-open-from-tray", "\"Open Hourglade\"")

    def put_blocker_in_front(self):
        wait_until("the other program's window", lambda: by_caption(self.plasma, BLOCKER_TITLE),
                   limit=20)
        self.plasma.kwin.activate(BLOCKER_TITLE)

        def behind():
            app, blocker = app_window(self.plasma), by_caption(self.plasma, BLOCKER_TITLE)
            return blocker["active"] and blocker["stack"] > app["stack"]
        wait_until("the app's window behind the other program's", behind, limit=10)

    def wait_forward(self, name, how):
        def in_front():
            app, blocker = app_window(self.plasma), by_caption(self.plasma, BLOCKER_TITLE)
            return app if app["active"] and app["stack"] > blocker["stack"] else None
        try:
            wait_until(f"the window in front with focus after {how}", in_front, limit=8)
        except AssertionError:
            self.shot(name)
            raise AssertionError(f"after {how} the window stays behind: "
                                 f"{app_window(self.plasma)} ({name}.png)") from None
        self.shot(name)
        return f"in front with focus ({name}.png)"

    def tray_survives_shell_restart(self):
        # Counted on the light panel, where the icon is seen today: this is about the tray
        # coming back, not about its colours.
        self.show_panel(False, "kde-tray-restart")
        back = 0
        for cycle in range(RESTART_CYCLES):
            self.plasma.restart_shell()
            try:
                wait_until("the app's item listed again", self.plasma.app_item, limit=10)

                def drawn():
                    visible, _, _ = glyph_contrast(self.shot("kde-tray-restart"), self.icon_box,
                                                   self.panel_area())
                    return visible >= 12
                wait_until("the app's icon drawn on the new panel", drawn, limit=15)
                back += 1
            except AssertionError:
                os.replace(os.path.join(self.artefacts, "kde-tray-restart.png"),
                           os.path.join(self.artefacts, f"kde-tray-restart-{cycle + 1}.png"))
        detail = f"the icon came back {back}/{RESTART_CYCLES} times"
        assert back == RESTART_CYCLES, detail + " (kde-tray-restart-N.png: the cycles it did not)"
        return detail

    def tray_menu_stop(self):
        before = self.app.request_count()
        self.plasma.click_menu(self.plasma.app_item(), "Stop timer")
        stop = wait_until("the service to receive the stop", lambda: self.app.stops(before),
                          limit=10)[0]
        assert stop["status"] == 200 and stop["body"]["reason"] == "user", stop
        return f"stop answered {stop['status']}, reason {stop['body']['reason']!r}"

    def tray_menu_quit(self):
        before = self.app.request_count()
        self.plasma.click_menu(self.plasma.app_item(), "Quit Hourglade")
        self.app.wait_ended("the app to end after \"Quit Hourglade\"")
        stops = self.app.stops(before)
        assert stops and stops[-1]["status"] == 200, f"no stop on quit: {stops}"
        return f"ended; stop on quit answered {stops[-1]['status']}"

    def run(self):
        c = self.checks
        self.start_app_with_timer("Desktop check")
        c.run("window drawn", self.window_drawn)
        c.run("window fits above the panel", self.window_fits_above_panel)
        c.run("tray icon visible on a light panel", self.icon_visible, False)
        c.run("tray icon visible on a dark panel", self.icon_visible, True)
        c.run("tooltip shows the running time", self.tooltip_shows_time)
        c.run("second launch brings the window forward", self.second_launch_brings_forward)
        c.run("\"Open Hourglade\" brings the window forward", self.open_from_tray_brings_forward)
        c.run("tray survives plasmashell restarting 10 times", self.tray_survives_shell_restart)
        if c.run("tray menu \"Stop timer\"", self.tray_menu_stop):
            self.app.start_timer("After the stop")
        c.run("tray menu \"Quit Hourglade\"", self.tray_menu_quit)
        return c.report()

    def run_idle(self):
        self.app.start()
        self.app.sign_in_and_start_timer("Idle check")
        self.checks.run("idle: heartbeats, then the idle stop after 300 s without input",
                        self.idle_stop)
        return self.checks.report()

    def idle_stop(self):
        # Nothing gives KWin input in this session: the user's last input is the session's
        # start, and the armed timer must beat until the idle time reaches 300 s.
        armed = time.monotonic()
        before = self.app.request_count()
        stop = wait_until("the idle stop", lambda: self.app.stops(before),
                          limit=IDLE_STOP_SECONDS + 90, every=1)[0]
        after = time.monotonic() - armed
        beats = [r for r in self.app.service.requests()[before:] if r["path"] == HEARTBEAT_PATH]
        body = stop["body"]
        assert len(beats) >= 2, f"{len(beats)} heartbeats before the idle stop"
        assert body["reason"] == "idle" and body["idleSeconds"] >= IDLE_STOP_SECONDS, body
        print(f"figure: kde: {len(beats)} heartbeats, idle stop {after:.0f} s after the timer "
              f"started with idleSeconds {body['idleSeconds']}", flush=True)
        return f"{len(beats)} heartbeats; idleSeconds {body['idleSeconds']}"


def main(argv):
    build_dir, artefacts = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(artefacts, exist_ok=True)
    run = None
    try:
        run = KdeChecks(build_dir, artefacts)
        return run.run_idle() if "--idle" in argv[3:] else run.run()
    finally:
        if run is not None:
            run.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
