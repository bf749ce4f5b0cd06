#!/usr/bin/python3
"""The app on GNOME Shell (Wayland, headless, one virtual 1280 x 800 monitor), checked as its
user sees it: from the shell's own screenshots and its window, panel and app objects, read
through org.gnome.Shell.Eval; input goes through a virtual pointer of Clutter's.
Runs inside a private desktop session (gnome_kde_run.sh puts it in one).
Usage: gnome.py BUILD_DIR ARTEFACTS_DIR [--idle]"""

import json
import os
import re
import shutil
import subprocess
import sys
import time

from gnome_kde_common import (APP_ENTRY, APP_ID, BLOCKER_TITLE, HEARTBEAT_PATH, TRAY_ITEM_ID,
                              App, Checks, Picture, SystemBus, bus_call, end_process,
                              glyph_contrast, match_offset, share_with_bus_services,
                              Blocker, spawn, wait_until, wayland_env)
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
WAYLAND_DISPLAY = "wayland-gnome-test"
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
CONTROL = "hourglade-test-control@hourglade.test"
TRAY_TIME = re.compile(r"^\s*\d+:\d\d$")
PAGE_MATCH_LIMIT = 14  # mean difference per channel (0-255) where the window shows the page
IDLE_STOP_SECONDS = 300

# Helpers the checks call through Eval, kept in the shell as global.__hg.
PRELUDE = r"""
(function () {
  const { Clutter, GLib, Meta, Shell } = imports.gi;
  const Main = imports.ui.main;
  const hg = {};
  const now = () => GLib.get_monotonic_time();
  const rect = (a) => {
    const [x, y] = a.get_transformed_position();
    const [width, height] = a.get_transformed_size();
    return { x, y, width, height };
  };
  hg.pointer = Clutter.get_default_backend().get_default_seat()
    .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
  hg.move = (x, y) => { hg.pointer.notify_absolute_motion(now(), x, y); return true; };
  hg.click = (x, y) => {
    hg.move(x, y);
    hg.pointer.notify_button(now(), Clutter.BUTTON_PRIMARY, Clutter.ButtonState.PRESSED);
    hg.pointer.notify_button(now(), Clutter.BUTTON_PRIMARY, Clutter.ButtonState.RELEASED);
    return true;
  };
  hg.all = () => global.display.list_all_windows();
  hg.appWindows = () => hg.all().filter((w) =>
    w.get_gtk_application_id() === 'APP_ID' || w.get_wm_class() === 'APP_ID');
  hg.titled = (title) => hg.all().filter((w) => w.get_title() === title);
  hg.describe = (w) => {
    if (!w) return null;
    const r = w.get_frame_rect();
    const stack = global.display.sort_windows_by_stacking(hg.all());
    const tabs = global.display.get_tab_list(Meta.TabList.NORMAL, null);
    return {
      title: w.get_title(), x: r.x, y: r.y, width: r.width, height: r.height,
      minimized: w.minimized, focused: global.display.focus_window === w,
      demandsAttention: w.demands_attention, stack: stack.indexOf(w), inTabList: tabs.includes(w),
      mapped: !!w.get_compositor_private() && w.get_compositor_private().mapped,
    };
  };
  hg.app = () => hg.describe(hg.appWindows()[0]);
  hg.blocker = () => hg.describe(hg.titled('BLOCKER_TITLE')[0]);
  hg.focus = (w) => { w.activate(global.get_current_time()); return true; };
  hg.shellApp = () => Shell.AppSystem.get_default().lookup_app('APP_ENTRY');
  hg.tray = () => Object.entries(Main.panel.statusArea)
    .filter(([key, b]) => key.startsWith('appindicator-') && b && b._indicator &&
      b._indicator.id === 'TRAY_ITEM_ID')
    .map(([, b]) => b)[0] || null;
  hg.trayInfo = () => {
    const b = hg.tray();
    if (!b) return null;
    return {
      button: rect(b), icon: b._icon ? rect(b._icon) : null,
      label: b._label ? b._label.get_text() : null,
      labelRect: b._label ? rect(b._label) : null,
      shown: b.visible && b.mapped, menuOpen: b.menu.isOpen, panel: rect(Main.panel),
    };
  };
  hg.menuItem = (text) => {
    const b = hg.tray();
    const item = b && b.menu._getMenuItems().find((i) => i.label && i.label.get_text() === text);
    return item && item.mapped ? rect(item) : null;
  };
  hg.menuTexts = () => {
    const b = hg.tray();
    return b ? b.menu._getMenuItems().map((i) => (i.label ? i.label.get_text() : '-')) : null;
  };
  global.__hg = hg;
  return true;
})()
""".replace("APP_ID", APP_ID).replace("BLOCKER_TITLE", BLOCKER_TITLE) \
   .replace("APP_ENTRY", APP_ENTRY).replace("TRAY_ITEM_ID", TRAY_ITEM_ID)


def gsettings(schema, key, value):
    subprocess.run(["gsettings", "set", schema, key, value], check=True)


class GnomeShell:
    """gnome-shell as the session's compositor and panel, with the tray extension on."""

    def __init__(self, artefacts):
        self.artefacts = artefacts
        self.system_bus = SystemBus(os.environ["XDG_RUNTIME_DIR"])
        share_with_bus_services(DBUS_SYSTEM_BUS_ADDRESS=self.system_bus.address,
                                WAYLAND_DISPLAY=WAYLAND_DISPLAY)
        extensions = os.path.join(os.environ["XDG_DATA_HOME"], "gnome-shell", "extensions")
        shutil.copytree(os.path.join(HERE, "gnome_control_extension"),
                        os.path.join(extensions, CONTROL))
        gsettings("org.gnome.shell", "enabled-extensions", f"['{CONTROL}', '{APPINDICATOR}']")
        gsettings("org.gnome.shell", "disable-user-extensions", "false")
        gsettings("org.gnome.shell", "welcome-dialog-last-shown-version", "'999'")
        # No banners over the panel, no screen blanking or lock during the idle wait.
        gsettings("org.gnome.desktop.notifications", "show-banners", "false")
        gsettings("org.gnome.desktop.session", "idle-delay", "uint32 0")
        gsettings("org.gnome.desktop.screensaver", "lock-enabled", "false")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.process = spawn(
            ["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
             "1280x800", "--wayland-display", WAYLAND_DISPLAY],
            os.path.join(artefacts, "gnome-shell.log"), env)
        wait_until("the shell to answer Eval", lambda: self._try_eval("1 + 1") == 2, limit=60)
        self.eval(PRELUDE)
        # The session starts in the overview once its start-up animation is over; a user's
        # first click leaves it.
        wait_until("the shell's start-up to end",
                   lambda: self.eval("imports.ui.main.layoutManager._startingUp") is False,
                   limit=30)

        def overview_closed():
            self.eval("imports.ui.main.overview.hide(); true")
            return not self.eval("imports.ui.main.overview.visible || "
                                 "imports.ui.main.overview.animationInProgress")
        wait_until("the overview to close", overview_closed, limit=15, every=0.5)

    def _try_eval(self, code):
        if self.process.poll() is not None:
            raise RuntimeError(f"gnome-shell ended with {self.process.returncode}")
        try:
            return self.eval(code)
        except (GLib.Error, RuntimeError):
            return None

    def eval(self, code):
        ok, result = bus_call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                              GLib.Variant("(s)", (code,)))
        if not ok:
            raise RuntimeError(f"Eval failed: {result or '(unsafe mode off)'}")
        return json.loads(result) if result else None

    def hg(self, call):
        return self.eval(f"global.__hg.{call}")

    def screenshot(self, name):
        path = os.path.join(self.artefacts, f"{name}.png")
        ok, used = bus_call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                            "org.gnome.Shell.Screenshot", "Screenshot",
                            GLib.Variant("(bbs)", (False, False, path)), timeout_ms=30000)
        if not ok:
            raise RuntimeError("the shell took no screenshot")
        return used

    def click(self, x, y):
        self.hg(f"click({x:.0f}, {y:.0f})")

    def set_tray_extension(self, enabled):
        subprocess.run(["gnome-extensions", "enable" if enabled else "disable", APPINDICATOR],
                       check=True)

    def close(self):
        end_process(self.process)
        self.system_bus.stop()


# --- What the user sees ------------------------------------------------------------------------

def center(r):
    return r["x"] + r["width"] / 2, r["y"] + r["height"] / 2


def shows_page(shell, app, name):
    """The app's window on the screen shows what its page renders; gives a detail line."""
    info = wait_until("the app's window to be mapped",
                      lambda: (lambda i: i if i and i["mapped"] else None)(shell.hg("app()")))
    picture = Picture.from_file(shell.screenshot(name))
    page = app.page_picture()
    area = (info["x"], info["y"], info["width"], info["height"])
    difference, x, y = match_offset(picture, page, area)
    assert difference <= PAGE_MATCH_LIMIT, (
        f"the window's {info['width']}x{info['height']} at {info['x']},{info['y']} does not show "
        f"the page (mean difference {difference:.1f}; {name}.png)")
    return f"page drawn at {x},{y} (mean difference {difference:.1f}; {name}.png)"


def app_in_front(shell):
    app, blocker = shell.hg("app()"), shell.hg("blocker()")
    if app and blocker and app["focused"] and app["stack"] > blocker["stack"]:
        return app
    return None


def put_blocker_in_front(shell):
    wait_until("the other program's window", lambda: shell.hg("blocker()"), limit=20)
    shell.eval(f"global.__hg.focus(global.__hg.titled('{BLOCKER_TITLE}')[0])")

    def behind():
        app, blocker = shell.hg("app()"), shell.hg("blocker()")
        return blocker["focused"] and blocker["stack"] > app["stack"] and not app["focused"]
    wait_until("the app's window to be behind the other program's", behind, limit=10)


def wait_forward(shell, app, name, how):
    try:
        wait_until(f"the app's window in front with focus after {how}",
                   lambda: app_in_front(shell), limit=8)
    except AssertionError:
        shell.screenshot(name)
        raise AssertionError(f"after {how} the window stays behind: {shell.hg('app()')} "
                             f"({name}.png)") from None
    return shows_page(shell, app, name)


def open_tray_menu(shell):
    info = wait_until("the tray icon on the panel",
                      lambda: (lambda t: t if t and t["shown"] else None)(shell.hg("trayInfo()")))
    if not info["menuOpen"]:
        shell.click(*center(info["button"]))
        wait_until("the tray menu to open", lambda: shell.hg("trayInfo()")["menuOpen"], limit=5)


def click_tray_menu(shell, text):
    open_tray_menu(shell)
    item = wait_until(f"the tray menu item {text!r}", lambda: shell.hg(f"menuItem({text!r})"),
                      limit=5)
    shell.click(*center(item))


def tray_ready(shell):
    """The tray icon, shown on the panel with its icon and the running time beside it."""
    info = shell.hg("trayInfo()")
    if info and info["shown"] and info["icon"] and info["icon"]["width"] > 0 and \
            TRAY_TIME.match(info["label"] or ""):
        return info
    return None


# --- The checks ------------------------------------------------------------------------------

class GnomeChecks:
    def __init__(self, build_dir, artefacts):
        self.artefacts = artefacts
        self.checks = Checks("gnome", artefacts)
        self.shell = GnomeShell(artefacts)
        self.env = wayland_env(WAYLAND_DISPLAY, "GNOME")
        self.app = None
        self.blocker = None
        try:
            self.app = App(build_dir, artefacts, self.env)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.blocker is not None:
            self.blocker.close()
        if self.app is not None:
            self.app.close()
        self.shell.close()

    def start_app_with_timer(self, work):
        self.app.start()
        self.app.sign_in_and_start_timer(work)

    def window_drawn(self):
        return shows_page(self.shell, self.app, "gnome-window")

    def tray_icon_visible_with_time(self):
        info = wait_until("the tray icon with the running time", lambda: tray_ready(self.shell),
                          limit=15)
        picture = Picture.from_file(self.shell.screenshot("gnome-tray"))
        icon = info["icon"]
        panel = info["panel"]
        visible, best, background = glyph_contrast(
            picture, (icon["x"], icon["y"], icon["width"], icon["height"]),
            (panel["x"], panel["y"], panel["width"], panel["height"]))
        label = info["labelRect"]
        text_visible, _, _ = glyph_contrast(
            picture, (label["x"], label["y"], label["width"], label["height"]),
            (panel["x"], panel["y"], panel["width"], panel["height"]))
        detail = (f"label {info['label']!r}; icon: {visible} pixels at 3:1 or more on the dark "
                  f"panel {background}, best {best:.1f}:1; label: {text_visible} such pixels "
                  f"(icon at {icon['x']:.0f},{icon['y']:.0f} {icon['width']:.0f}x{icon['height']:.0f}; "
                  f"gnome-tray.png)")
        assert visible >= 12, "the icon is not visible on the panel: " + detail
        assert text_visible >= 12, "the running time is not drawn: " + detail
        return detail

    def second_launch_brings_forward(self):
        self.blocker = Blocker(self.env, os.path.join(self.artefacts, "blocker.log"))
        put_blocker_in_front(self.shell)
        # What the dash's "New Window" and a launch from the app grid do: the shell starts the
        # app's entry with an activation token of its own.
        self.shell.eval("global.__hg.shellApp().open_new_window(-1); true")
        return wait_forward(self.shell, self.app, "gnome-second-launch", "a second launch")

    def open_from_tray_brings_forward(self):
        put_blocker_in_front(self.shell)
        click_tray_menu(self.shell, "Open Hourglade")
        return wait_forward(self.shell, self.app, "gnome-open-from-tray", "\"Open Hourglade\"")

    def tray_survives_host_restart(self, cycles=10):
        back = 0
        for cycle in range(cycles):
            self.shell.set_tray_extension(False)
            wait_until("the tray icon to leave the panel",
                       lambda: self.shell.hg("trayInfo()") is None, limit=10)
            self.shell.set_tray_extension(True)
            try:
                wait_until("the tray icon back with the running time",
                           lambda: tray_ready(self.shell), limit=10)
                back += 1
            except AssertionError:
                self.shell.screenshot(f"gnome-tray-restart-{cycle + 1}")
        detail = f"the icon came back {back}/{cycles} times"
        assert back == cycles, detail + " (gnome-tray-restart-N.png: the cycles it did not)"
        return detail

    def ensure_tray(self):
        """Brings a lost tray icon back the way a user would (the extension off and on) so
        that the menu's own checks still run; says whether it had to."""
        for _ in range(3):
            if tray_ready(self.shell):
                return
            self.shell.set_tray_extension(False)
            self.shell.set_tray_extension(True)
            try:
                wait_until("the tray icon", lambda: tray_ready(self.shell), limit=10)
            except AssertionError:
                continue
            print("(the tray icon was lost; the extension was turned off and on again)",
                  flush=True)
            return

    def tray_menu_stop(self):
        self.ensure_tray()
        before = self.app.request_count()
        click_tray_menu(self.shell, "Stop timer")
        stop = wait_until("the service to receive the stop", lambda: self.app.stops(before),
                          limit=10)[0]
        wait_until("the panel to stop showing a running time",
                   lambda: not TRAY_TIME.match(self.shell.hg("trayInfo()")["label"] or ""),
                   limit=10)
        assert stop["status"] == 200 and stop["body"]["reason"] == "user", stop
        return f"stop answered {stop['status']}, reason {stop['body']['reason']!r}"

    def tray_menu_quit(self):
        self.ensure_tray()
        before = self.app.request_count()
        click_tray_menu(self.shell, "Quit Hourglade")
        self.app.wait_ended("the app to end after \"Quit Hourglade\"")
        stops = self.app.stops(before)
        assert stops and stops[-1]["status"] == 200, f"no stop on quit: {stops}"
        return f"ended; stop on quit answered {stops[-1]['status']}"

    def close_minimises_without_tray_host(self):
        self.shell.eval("global.__hg.appWindows()[0].delete(global.get_current_time()); true")
        time.sleep(1.5)  # the close has been handled by then, whichever way it goes
        info = self.shell.hg("app()")
        self.shell.screenshot("gnome-stock-closed")
        assert not self.app.ended(), "the app ended on close"
        assert info is not None, "the window is gone: nothing in the shell shows the app runs"
        assert info["minimized"] and info["inTabList"], f"the window is not minimised: {info}"
        running = self.shell.eval("global.__hg.shellApp().get_state() === "
                                  "imports.gi.Shell.AppState.RUNNING")
        assert running, "the dash does not show the app as running"
        return "minimised, in the dash and the window switcher (gnome-stock-closed.png)"

    def desktop_quit(self, how, action):
        if self.app.ended():
            self.start_app_with_timer("Desktop quit")
        before = self.app.request_count()
        action()
        try:
            self.app.wait_ended(f"the app to end after {how}")
        except AssertionError:
            raise AssertionError(f"{how} left the app running") from None
        stops = self.app.stops(before)
        assert stops and stops[-1]["status"] == 200 and stops[-1]["body"]["reason"] == "exit", \
            f"no stop on quit: {stops}"
        return f"ended after {how}; stop on quit answered {stops[-1]['status']}"

    def quit_from_app_menu(self):
        # The dash's and the app menu's "Quit".
        return self.desktop_quit("the app menu's Quit",
                                 lambda: self.shell.eval("global.__hg.shellApp().request_quit()"))

    def quit_from_gapplication(self):
        return self.desktop_quit("`gapplication action " + APP_ID + " quit`",
                                 lambda: subprocess.run(["gapplication", "action", APP_ID,
                                                         "quit"], env=self.env, check=False))

    def run(self):
        c = self.checks
        self.start_app_with_timer("Desktop check")
        c.run("window drawn", self.window_drawn)
        c.run("tray icon visible with the running time", self.tray_icon_visible_with_time)
        c.run("second launch brings the window forward", self.second_launch_brings_forward)
        c.run("\"Open Hourglade\" brings the window forward", self.open_from_tray_brings_forward)
        c.run("tray survives the extension restarting 10 times", self.tray_survives_host_restart)
        if c.run("tray menu \"Stop timer\"", self.tray_menu_stop):
            self.app.start_timer("After the stop")
        c.run("tray menu \"Quit Hourglade\"", self.tray_menu_quit)
        self.app.end_leftover()
        # Stock GNOME: no tray host at all.
        self.shell.set_tray_extension(False)
        self.start_app_with_timer("No tray host")
        c.run("no tray host: close minimises", self.close_minimises_without_tray_host)
        c.run("no tray host: the app menu's Quit posts the stop", self.quit_from_app_menu)
        c.run("gapplication quit posts the stop", self.quit_from_gapplication)
        return c.report()

    def run_idle(self):
        self.start_app_with_timer("Idle check")
        self.checks.run("idle: heartbeats while active, idle stop after 300 s", self.idle_stop)
        return self.checks.report()

    def idle_stop(self):
        before = self.app.request_count()
        started = time.monotonic()
        while time.monotonic() - started < 70:  # a user who keeps moving the pointer
            self.shell.hg(f"move({100 + int(time.monotonic()) % 50}, 400)")
            time.sleep(5)
        last_input = time.monotonic()
        beats = [r for r in self.app.service.requests()[before:] if r["path"] == HEARTBEAT_PATH]
        assert len(beats) >= 2, f"{len(beats)} heartbeats in 70 s of an armed timer"
        stop = wait_until("the idle stop", lambda: self.app.stops(before),
                          limit=IDLE_STOP_SECONDS + 60, every=1)[0]
        after = time.monotonic() - last_input
        body = stop["body"]
        assert body["reason"] == "idle" and body["idleSeconds"] >= IDLE_STOP_SECONDS, body
        print(f"figure: gnome: {len(beats)} heartbeats in 70 s active; idle stop {after:.0f} s "
              f"after the last input with idleSeconds {body['idleSeconds']}", flush=True)
        return f"{len(beats)} heartbeats; idleSeconds {body['idleSeconds']} after {after:.0f} s"


def main(argv):
    build_dir, artefacts = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(artefacts, exist_ok=True)
    run = None
    try:
        run = GnomeChecks(build_dir, artefacts)
        return run.run_idle() if "--idle" in argv[3:] else run.run()
    finally:
        if run is not None:
            run.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
