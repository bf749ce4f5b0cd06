"""GNOME Shell 43 on Wayland, headless, on one virtual 1280 x 800 monitor, with the
AppIndicator extension as the StatusNotifierWatcher and tray host (enabled through gsettings
in the session's own dconf). Windows, panel and apps are read from the shell itself through
org.gnome.Shell.Eval (Mutter's focus window, stacking, minimised state, the window switcher's
list, the dash's app state), screenshots come from org.gnome.Shell.Screenshot, and input from
a Clutter virtual pointer. The compositor gets a system bus of its own.

Shell 43 has no --unsafe-mode switch: a test extension (gnome_control_extension/, copied into
the session's data directory only) turns unsafe mode on, which opens Eval and the screenshot
interface to the checks."""

import json
import os
import re
import shutil
import subprocess
import time

import common
from common import (Background, Check, Rect, WindowState, figure, glyph_contrast,
                    wait_until)
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
WAYLAND_DISPLAY = "wayland-gnome-test"
# What a GNOME session's bus starts on demand: the shell's own helpers (its calendar server with
# the data server behind it, its notification and extension services, the screencast), and the
# portal with GNOME's and GTK's backends.
BUS_SERVICES = ["org.gnome.Shell.*", "org.gnome.ScreenSaver", "org.gnome.Extensions",
                "org.gnome.evolution.dataserver.*", *common.portal_services("gnome", "gtk")]
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
CONTROL = "hourglade-test-control@hourglade.test"
# The label the extension draws beside the icon: a running time, and nothing else.
TRAY_TIME = re.compile(r"^\s*\d+:\d\d$")
TRAY_ITEM_ID = "hourglade-tray"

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
  hg.click = (x, y, button) => {
    hg.move(x, y);
    hg.pointer.notify_button(now(), button, Clutter.ButtonState.PRESSED);
    hg.pointer.notify_button(now(), button, Clutter.ButtonState.RELEASED);
    return true;
  };
  hg.all = () => global.display.list_all_windows();
  hg.ofPid = (pid) => hg.all().filter((w) => w.get_pid() === pid &&
    w.get_window_type() === Meta.WindowType.NORMAL)[0] || null;
  hg.describe = (w) => {
    if (!w) return null;
    const r = w.get_frame_rect();
    const shown = global.display.sort_windows_by_stacking(hg.all()).filter((o) =>
      !o.minimized && o.get_window_type() === Meta.WindowType.NORMAL);
    const tabs = global.display.get_tab_list(Meta.TabList.NORMAL, null);
    const app = Shell.WindowTracker.get_default().get_window_app(w);
    return {
      title: w.get_title(), x: r.x, y: r.y, width: r.width, height: r.height,
      minimized: w.minimized, focused: global.display.focus_window === w,
      onTop: shown.length > 0 && shown[shown.length - 1] === w,
      inTabList: tabs.includes(w),
      appRunning: !!app && app.get_state() === Shell.AppState.RUNNING,
    };
  };
  hg.window = (pid) => hg.describe(hg.ofPid(pid));
  hg.activate = (pid) => { hg.ofPid(pid).activate(global.get_current_time()); return true; };
  hg.close = (pid) => { hg.ofPid(pid).delete(global.get_current_time()); return true; };
  hg.shellApp = () => Shell.AppSystem.get_default().lookup_app('APP_ENTRY');
  hg.panel = () => rect(Main.panel);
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
  // The notifications in the shell's own list (its message tray), by source.
  hg.notes = () => Main.messageTray.getSources().flatMap((source) =>
    source.notifications.map((n) => ({ source: source.title, title: n.title,
                                       body: n.bannerBodyText })));
  // What a click on the notification's banner does: its default action.
  hg.activateNote = (title) => {
    const note = Main.messageTray.getSources().flatMap((source) => source.notifications)
      .find((n) => n.title === title);
    if (!note) return false;
    note.activate();
    return true;
  };
  // Closes whichever of the panel's menus is open (the system menu, a tray menu).
  hg.closeMenus = () => {
    const open = Main.panel.menuManager.activeMenu;
    if (open) open.close();
    return true;
  };
  global.__hg = hg;
  return true;
})()
""".replace("APP_ENTRY", common.APP_ENTRY).replace("TRAY_ITEM_ID", TRAY_ITEM_ID)

BUTTONS = {"left": 1, "middle": 2, "right": 3}


def settled(what, read, key=lambda value: value, limit=10):
    """What `read` gives once two readings 0.3 s apart agree (by `key`): a place on the screen
    that has stopped moving, so that a click there lands on what was read."""
    last = []
    def same_twice():
        value = read()
        agreed = bool(value) and bool(last) and key(last[-1]) == key(value)
        last[:] = [value] if value else []
        return value if agreed else None
    return wait_until(what, same_twice, limit=limit, every=0.3)


def gsettings(schema, key, value):
    subprocess.run(["gsettings", "set", schema, key, value], check=True)


def as_rect(r):
    return Rect(int(r["x"]), int(r["y"]), int(r["width"]), int(r["height"]))


class GnomeShell(common.RealDesktop):
    name = "gnome"

    def __init__(self, artefacts):
        super().__init__(artefacts)
        self.system_bus = None
        self.shell = None
        self.bus = None

    # --- Life -------------------------------------------------------------------------------

    def start(self):
        self.system_bus = common.SystemBus(os.environ["XDG_RUNTIME_DIR"])
        common.share_with_bus_services(DBUS_SYSTEM_BUS_ADDRESS=self.system_bus.address,
                                       WAYLAND_DISPLAY=WAYLAND_DISPLAY)
        self.bus = common.SessionBus()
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
        self.shell = Background(
            ["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
             "1280x800", "--wayland-display", WAYLAND_DISPLAY],
            os.path.join(self.artefacts, "gnome-shell.log"), env=env)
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
        common.wait_for_watcher(True, limit=20)

    def close(self):
        if self.bus is not None:
            self.bus.close()
        if self.shell is not None:
            self.shell.stop()
        if self.system_bus is not None:
            self.system_bus.stop()

    def app_env(self, base):
        return common.wayland_env(base, WAYLAND_DISPLAY, "GNOME")

    def _try_eval(self, code):
        if not self.shell.running():
            raise RuntimeError("gnome-shell ended; see gnome-shell.log")
        try:
            return self.eval(code)
        except (GLib.Error, RuntimeError):
            return None

    def eval(self, code):
        ok, result = self.bus.call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                   "Eval", GLib.Variant("(s)", (code,)), timeout_ms=10000)
        if not ok:
            raise RuntimeError(f"Eval failed: {result or '(unsafe mode off)'}")
        return json.loads(result) if result else None

    def hg(self, call):
        return self.eval(f"global.__hg.{call}")

    # --- Seeing ---------------------------------------------------------------------------------

    def screenshot(self, path):
        ok, _used = self.bus.call(
            "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
            "org.gnome.Shell.Screenshot", "Screenshot", GLib.Variant("(bbs)", (False, False, path)),
            timeout_ms=30000)
        if not ok:
            raise RuntimeError("the shell took no screenshot")

    def window_of_pid(self, pid):
        if pid is None:
            return None
        w = self.hg(f"window({int(pid)})")
        if w is None:
            return None
        return WindowState(as_rect(w), focused=w["focused"], on_top=w["onTop"],
                           minimised=w["minimized"], title=w["title"] or "",
                           listed=w["inTabList"] and w["appRunning"])

    def tray_area(self):
        return as_rect(self.hg("panel()"))

    def tray_info(self, with_time=False):
        """The app's icon as the extension shows it on the panel (with the running time in its
        label when `with_time`), or None."""
        info = self.hg("trayInfo()")
        if not (info and info["shown"] and info["icon"] and info["icon"]["width"] > 0):
            return None
        if with_time and not TRAY_TIME.match(info["label"] or ""):
            return None
        return info

    def tray_icon_contrast(self, run_, before, after):
        """The extension's icon actor: all its pixels, against the top bar's colour."""
        info = wait_until("the icon on the panel", self.tray_info, limit=10)
        return glyph_contrast(after, as_rect(info["icon"]), as_rect(info["panel"]))

    def tray_item_shown(self, run_):
        """The icon back on the panel with the running time beside it (a timer runs)."""
        return self.tray_info(with_time=True) is not None

    # --- Doing ------------------------------------------------------------------------------------

    def launch_app(self, run_):
        """What a click on "New Window" in the dash's menu does: the shell starts the app's
        entry with an activation token of its own, stamped with the time of the click (Eval
        runs outside any event, so the time is read from the display as the click's would be).
        """
        self.eval("global.__hg.shellApp().launch(global.display.get_current_time_roundtrip(), "
                  "-1, imports.gi.Shell.AppLaunchGpu.APP_PREF); true")

    def activate_window_of_pid(self, pid):
        self.hg(f"activate({int(pid)})")

    def close_window_of_pid(self, pid):
        """The title bar's close."""
        self.hg(f"close({int(pid)})")

    def click(self, x, y, button):
        self.hg(f"click({x:.0f}, {y:.0f}, {BUTTONS[button]})")

    def press_keys(self, *keys):
        raise NotImplementedError("the checks give GNOME input through the pointer only")

    def user_input(self):
        """The pointer moved, as a user's hand on the mouse does."""
        self.hg(f"move({100 + int(time.monotonic()) % 50}, 400)")

    def choose_in_tray_menu(self, run_, item, label):
        """A click on the icon opens the extension's menu; a click on the line of `label`."""
        for attempt in range(3):
            if attempt:
                # After failed restarts the extension may show an icon whose menu no longer
                # opens: brought back as when the icon is lost, then clicked once more.
                print("(the tray menu did not open; the extension is turned off and on again)",
                      flush=True)
                self.stop_tray_host()
            info = self._settled_tray(run_)
            if info["menuOpen"]:
                break
            self.hg("closeMenus()")
            self.click(*as_rect(info["button"]).centre(), "left")
            try:
                wait_until("the tray menu to open", self._menu_open, limit=5)
                break
            except AssertionError:
                continue
        else:
            raise AssertionError("the tray menu did not open, even after the extension was "
                                 "turned off and on again")
        line = settled(f"the tray menu item {label!r} in its place",
                       lambda: self.hg(f"menuItem({json.dumps(label)})"), limit=5)
        run_.shot(f"tray-menu-for-{label.replace(' ', '-')}")
        clicked = time.monotonic()
        self.click(*as_rect(line).centre(), "left")
        return clicked

    def _settled_tray(self, run_):
        """The icon on the panel (brought back if lost), once it stays where it is: an icon the
        extension has just added moves while the panel lays it out, and a click at its first
        place lands on a neighbour (the system menu)."""
        return settled("the tray icon in its place", lambda: self._tray_or_back(run_),
                       key=lambda info: info["button"])

    def _menu_open(self):
        info = self.hg("trayInfo()")
        return bool(info and info["menuOpen"])

    def _tray_or_back(self, run_):
        """The icon on the panel; when the extension lost it (as it does on some of its
        restarts), brought back the way a user would, the extension off and on, so that the
        menu's own checks still run. Says so when it had to."""
        try:
            return wait_until("the tray icon on the panel", self.tray_info, limit=10)
        except AssertionError:
            pass
        for _ in range(3):
            self.stop_tray_host()
            self.start_tray_host()
            try:
                run_.app_item(limit=10)
                info = wait_until("the tray icon on the panel", self.tray_info, limit=10)
            except AssertionError:
                continue
            print("(the tray icon was lost; the extension was turned off and on again)",
                  flush=True)
            return info
        raise AssertionError("the tray icon is not on the panel, even after the extension "
                             "was turned off and on again")

    # --- The tray host -----------------------------------------------------------------------------

    def _set_extension(self, enabled):
        subprocess.run(["gnome-extensions", "enable" if enabled else "disable", APPINDICATOR],
                       check=True)

    def start_tray_host(self):
        self._set_extension(True)
        common.wait_for_watcher(True, limit=15)

    def stop_tray_host(self):
        self._set_extension(False)
        wait_until("the tray icon to leave the panel", lambda: self.hg("trayInfo()") is None,
                   limit=10)
        common.wait_for_watcher(False, limit=10)

    def tray_host_running(self):
        return self.bus.name_owner(common.WATCHER) is not None


# --- What only GNOME has -----------------------------------------------------------------------

def tray_label_shows_running_time(run_):
    """The extension shows no tooltips: the running time is the label it draws beside the
    icon. With a timer running, that label says a running time and is drawn on the panel."""
    run_.signed_in_app()
    run_.app_item()
    run_.start_timer("Checking the panel")
    desktop = run_.desktop
    info = wait_until("the running time beside the icon",
                      lambda: desktop.tray_info(with_time=True), limit=15)
    drawn = glyph_contrast(run_.shot("tray-label"), as_rect(info["labelRect"]),
                           as_rect(info["panel"]))
    figure(f"label {info['label']!r}: {drawn}")
    assert drawn.visible, f"the running time is not drawn: {drawn}"


def app_menu_quit_stops_the_timer(run_):
    """With no tray host, the dash's and the app menu's Quit end the app with the stop on
    quit."""
    def ask():
        run_.desktop.eval("global.__hg.shellApp().request_quit(); true")
        return "Shell.App.request_quit() asked"
    common.quit_from_the_desktop(run_, "the app menu's Quit", ask)


def notification_tells_of_a_stop_while_hidden(run_):
    """With the window hidden to the tray, the timer is stopped on another device: at the app's
    next heartbeat GNOME's own notification list gets one notification of the app, titled
    "Hourglade", with the page's notice; clicking it brings the window forward."""
    run_.signed_in_app()
    run_.app_item()
    timer = run_.start_timer("Stopped on another computer")
    run_.desktop.close_window_of_pid(run_.app_pid)
    wait_until("the window hidden to the tray",
               lambda: run_.desktop.window_of_pid(run_.app_pid) is None, limit=10)
    run_.other.stop_timer(timer["id"])
    notes = wait_until("the app's notification in the shell's list",
                       lambda: [n for n in run_.desktop.hg("notes()") if n["title"] == "Hourglade"],
                       limit=common.HEARTBEAT_EVERY_S + 20)
    figure(f"notifications: {run_.desktop.hg('notes()')}")
    assert [(n["title"], n["body"]) for n in notes] == [
        ("Hourglade", "Timer stopped automatically.")], notes
    run_.shot("notification")
    assert run_.desktop.hg('activateNote("Hourglade")'), "the notification went away"
    state = wait_until("the click to bring the window forward with the focus",
                       lambda: (w := run_.desktop.window_of_pid(run_.app_pid)) and w.focused and w,
                       limit=10)
    assert state.on_top, state
    run_.shot("after-notification-click")


def make_desktop(artefacts):
    return GnomeShell(artefacts)


CHECKS = [
    # The extension shows the running time in its label, not in a tooltip.
    Check(tray_label_shows_running_time, c.limit) if c.fn is common.tray_shows_running_time
    else c for c in common.COMMON_CHECKS
] + [
    Check(app_menu_quit_stops_the_timer, 45),
    Check(notification_tells_of_a_stop_while_hidden, 120),
    # The idle check waits five minutes without input: last, and a check of its own.
    Check(common.idle_stop_after_five_minutes_without_input, common.IDLE_LIMIT_S + 150),
]
