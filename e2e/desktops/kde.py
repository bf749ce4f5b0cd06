"""KDE Plasma 5.27 on Wayland: a copy of kwin_wayland (without its file capability) on a
virtual 1280 x 800 output, kded (the StatusNotifierWatcher) and plasmashell with an opaque panel
(its system tray is the host), light (Breeze) and dark (Breeze Dark). Windows are read from
KWin's own view (a KWin script: its client list, active window, stacking order, frame
geometry), screenshots from KWin's ScreenShot2 (KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1). The
compositor gets a system bus of its own.

Plasma's panel takes no input from the checks, so where it would act on a click the checks make
the calls it makes (the menu's "clicked" event), and a second launch comes from another
program's window with an activation token KWin granted it, as from a launcher."""

import itertools
import json
import os
import shutil
import subprocess
import time

import common
from common import (Background, Check, IconContrast, Rect, WindowState, figure,
                    glyph_contrast, luminance, wait_until)
from gi.repository import Gio, GLib

WAYLAND_DISPLAY = "wayland-kde-test"
# What a Plasma session's bus starts on demand: KDE's own services (activities, global
# shortcuts, KIO's helpers, ...) and the portal with KDE's and GTK's backends.
BUS_SERVICES = ["org.kde.*", *common.portal_services("kde", "gtk")]
# The clock and the desktop button at the panel's right end may change at any time.
CLOCK_GUARD = 150


class KWin:
    """kwin_wayland on a virtual output; windows are read through KWin scripts, whose print()
    lands in KWin's log."""

    def __init__(self, artefacts, env, bus):
        self.log_path = os.path.join(artefacts, "kwin.log")
        # The packaged binary carries a file capability, which a container refuses to run; a
        # copy has none.
        binary = os.path.join(os.environ["XDG_RUNTIME_DIR"], "kwin_wayland")
        shutil.copyfile("/usr/bin/kwin_wayland", binary)
        os.chmod(binary, 0o755)
        self.bus = bus
        self.process = Background(
            [binary, "--virtual", "--width", "1280", "--height", "800", "--socket",
             WAYLAND_DISPLAY, "--no-lockscreen", "--no-global-shortcuts"],
            self.log_path, env=dict(env, KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1"))
        wait_until("KWin on the bus", lambda: self._alive() and bus.name_owner("org.kde.KWin"),
                   limit=60)
        self._scripts = itertools.count()

    def _alive(self):
        if not self.process.running():
            raise RuntimeError("kwin_wayland ended; see kwin.log")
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
        self.bus.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                      GLib.Variant("(ss)", (path, plugin)), timeout_ms=10000)
        self.bus.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start",
                      timeout_ms=10000)

        def printed():
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                for line in log:
                    if marker + " " in line:
                        return (json.loads(line.split(marker + " ", 1)[1]),)
            return None
        try:
            return wait_until("the KWin script's answer", printed, limit=10)[0]
        finally:
            self.bus.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                          GLib.Variant("(s)", (plugin,)), timeout_ms=10000)

    def windows(self):
        return self.run_script("""
          const list = workspace.clientList();
          const out = [];
          for (let i = 0; i < list.length; i++) {
            const c = list[i];
            const g = c.frameGeometry;
            out.push({ caption: c.caption, pid: c.pid, resourceClass: String(c.resourceClass),
              desktopFile: String(c.desktopFileName), x: g.x, y: g.y, width: g.width,
              height: g.height, active: c.active, minimized: c.minimized,
              stack: c.stackingOrder, normal: c.normalWindow, dock: c.dock,
              demandsAttention: c.demandsAttention });
          }
          return out;""")

    def _on_window_of_pid(self, pid, action):
        return self.run_script(f"""
          const list = workspace.clientList();
          for (let i = 0; i < list.length; i++) {{
            if (list[i].pid === {int(pid)} && list[i].normalWindow) {{
              {action}
              return true;
            }}
          }}
          return false;""")

    def activate(self, pid):
        return self._on_window_of_pid(pid, "workspace.activeClient = list[i];")

    def close_window(self, pid):
        return self._on_window_of_pid(pid, "list[i].closeWindow();")

    def screenshot(self, path):
        """The whole workspace as KWin composes it, saved as PNG."""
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
        picture = common.Picture.from_argb32(b"".join(chunks), meta["width"], meta["height"],
                                             meta["stride"])
        picture.save(path)

    def close(self):
        self.process.stop()


class Plasma(common.RealDesktop):
    """KWin, kded (the StatusNotifierWatcher) and plasmashell (the panel and its tray)."""

    name = "kde"

    def __init__(self, artefacts):
        super().__init__(artefacts)
        self.system_bus = None
        self.bus = None
        self.kwin = None
        self.kded = None
        self.shell = None
        self.env = None

    # --- Life -------------------------------------------------------------------------------

    def start(self):
        self.system_bus = common.SystemBus(os.environ["XDG_RUNTIME_DIR"])
        common.share_with_bus_services(DBUS_SYSTEM_BUS_ADDRESS=self.system_bus.address)
        self.bus = common.SessionBus()
        self.env = self.app_env(dict(os.environ))
        self.kwin = KWin(self.artefacts, {k: v for k, v in self.env.items()
                                          if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")},
                         self.bus)
        common.share_with_bus_services(**{k: self.env[k] for k in (
            "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
            "KDE_SESSION_VERSION", "XDG_SESSION_TYPE")})
        self.kded = Background(["kded5"], os.path.join(self.artefacts, "kded.log"), env=self.env)
        wait_until("the StatusNotifierWatcher", lambda: self.bus.name_owner(common.WATCHER),
                   limit=30)
        # An opaque panel: by default it turns opaque only while a window touches it, and the
        # checks find the app's icon as the part of the panel that changes when it appears.
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "plasmashellrc"), "a",
                  encoding="utf-8") as rc:
            for panel in range(1, 21):
                rc.write(f"[PlasmaViews][Panel {panel}]\npanelOpacity=1\n\n")
        self.start_tray_host()

    def close(self):
        for helper in (self.shell, self.kded, self.kwin):
            if helper is not None:
                helper.stop() if isinstance(helper, Background) else helper.close()
        if self.bus is not None:
            self.bus.close()
        if self.system_bus is not None:
            self.system_bus.stop()

    def app_env(self, base):
        return common.wayland_env(base, WAYLAND_DISPLAY, "KDE", {
            "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "5"})

    # --- Seeing ---------------------------------------------------------------------------------

    def screenshot(self, path):
        self.kwin.screenshot(path)

    def panel(self):
        for window in self.kwin.windows():
            if window["dock"] and window["resourceClass"] == "org.kde.plasmashell":
                return window
        return None

    def panel_rect(self):
        panel = self.panel()
        return Rect(panel["x"], panel["y"], panel["width"], panel["height"])

    def window_of_pid(self, pid):
        windows = self.kwin.windows()
        shown = sorted((w for w in windows if w["normal"] and not w["minimized"]),
                       key=lambda w: w["stack"])
        for w in windows:
            if w["pid"] == pid and w["normal"]:
                return WindowState(Rect(w["x"], w["y"], w["width"], w["height"]),
                                   focused=w["active"], on_top=bool(shown) and shown[-1] is w,
                                   minimised=w["minimized"], title=w["caption"])
        return None

    def tray_area(self):
        """The panel's right half, where the tray is, short of the clock: the task manager on
        the left gets a button for each window."""
        panel = self.panel_rect()
        return Rect(panel.x + panel.width // 2, panel.y, panel.width // 2 - CLOCK_GUARD,
                    panel.height)

    def icon_box(self, before, after):
        """Where the app's icon is drawn: the leftmost group of the tray's pixels that changed
        since the empty panel (the tray puts application items first, so nothing else
        moves), or None."""
        return leftmost_change(before, after, self.tray_area())

    def tray_icon_contrast(self, run_, before, after):
        """Every pixel of where the icon appeared, against the panel's colour."""
        box = self.icon_box(before, after)
        if box is None:
            return IconContrast(after.most_common(self.panel_rect()), 1.0, 0)
        return glyph_contrast(after, box, self.panel_rect())

    def tray_item_shown(self, run_):
        """kded's watcher keeps listing the item while plasmashell is gone: the item counts as
        shown again when its icon is drawn on the new panel."""
        return self.tray_icon_contrast(run_, run_.empty_panel,
                                       run_.shot("panel-after-restart")).visible

    # --- Doing ------------------------------------------------------------------------------------

    def launch_app(self, run_):
        """A launcher hands the app an activation token that KWin granted it: the other
        program's window, the active one, launches the app's entry."""
        run_.launch_from_other_window()

    def activate_window_of_pid(self, pid):
        assert self.kwin.activate(pid), f"KWin has no window of {pid}"

    def close_window_of_pid(self, pid):
        assert self.kwin.close_window(pid), f"KWin has no window of {pid}"

    def click(self, x, y, button):
        raise NotImplementedError("Plasma's panel takes no input from the checks")

    def press_keys(self, *keys):
        raise NotImplementedError("nothing gives KWin input in this session")

    def choose_in_tray_menu(self, run_, item, label):
        """What the panel sends when the user clicks that entry of the item's menu."""
        clicked = time.monotonic()
        item.send_menu_click(label)
        return clicked

    # --- The tray host -----------------------------------------------------------------------------

    def start_tray_host(self):
        self.shell = Background(["plasmashell", "--no-respawn"],
                                os.path.join(self.artefacts, "plasmashell.log"), env=self.env)
        wait_until("the panel", self.panel, limit=60)
        wait_until("the panel's tray to register as host", lambda: self.bus.get_property(
            common.WATCHER, "/StatusNotifierWatcher", common.WATCHER,
            "IsStatusNotifierHostRegistered"), limit=30)
        self.settled_panel()

    def stop_tray_host(self):
        if self.shell is not None:
            self.shell.stop()
            self.shell = None
        wait_until("the panel to go", lambda: self.panel() is None, limit=15)

    def tray_host_running(self):
        return self.shell is not None and self.shell.running()

    def settled_panel(self):
        """Waits until the panel has stopped changing (it draws its applets one by one after
        it appears)."""
        path = os.path.join(self.artefacts, "panel-settling.png")
        last = []

        def same_twice():
            self.screenshot(path)
            picture = common.Picture(path)
            previous, last[:] = (last or [None])[0], [picture]
            return previous is not None and \
                leftmost_change(previous, picture, self.panel_rect()) is None
        wait_until("the panel to settle", same_twice, limit=30, every=1)

    def set_dark_panel(self, dark):
        """Breeze Dark or Breeze, as a user picks in the system settings; waits until the
        panel is drawn in the new colours."""
        scheme = "BreezeDark" if dark else "BreezeLight"
        theme = "breeze-dark" if dark else "breeze-light"
        for command in (["plasma-apply-colorscheme", scheme],
                        ["plasma-apply-desktoptheme", theme]):
            subprocess.run(command, env=self.env, check=True, stdout=subprocess.DEVNULL)
        path = os.path.join(self.artefacts, "panel-recoloured.png")

        def redrawn():
            self.screenshot(path)
            shade = luminance(common.Picture(path).most_common(self.panel_rect()))
            return shade < 0.2 if dark else shade > 0.4
        wait_until("the panel in the new colours", redrawn, limit=15)
        self.settled_panel()


def leftmost_change(before, after, area):
    """The leftmost group of pixels of `area` that differ between two pictures, as the smallest
    Rect holding it, or None. Groups are apart by at least 4 unchanged columns: the tray lays
    its icons out with gaps, and one item's appearing may redraw its neighbours' edges."""
    changed = []
    for j in range(area.y, area.y + area.height):
        for i in range(area.x, area.x + area.width):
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
    top = min(j for _, j in group)
    return Rect(columns[0], top, end - columns[0] + 1, max(j for _, j in group) - top + 1)


# --- What only KDE has ---------------------------------------------------------------------------

def window_clear_of_the_panel(run_):
    """The app's window lies whole above the panel: none of it is hidden under it."""
    run_.signed_in_app()
    state = wait_until("the desktop to show the app's window",
                       lambda: run_.desktop.window_of_pid(run_.app_pid))
    run_.shot("window-and-panel")
    panel = run_.desktop.panel_rect()
    bottom = state.rect.y + state.rect.height
    figure(f"window bottom at {bottom}, panel from {panel.y}")
    assert bottom <= panel.y, (
        f"the window's bottom {bottom - panel.y} px lie under the panel (window "
        f"{state.rect.height} px tall at y {state.rect.y})")


def idle_stop_without_any_input(run_):
    """Nothing gives KWin input in this session: the user's last input is the session's start.
    An armed timer sends heartbeats until the idle time reaches 300 s, then the idle stop with
    `idleSeconds` of at least 300."""
    run_.signed_in_app()
    timer = run_.start_timer("Away from the desk")
    armed = time.monotonic()
    # Without any heartbeat the guard is not running: no need to wait the five minutes.
    wait_until("a first heartbeat", lambda: run_.heartbeats_of(timer["id"]),
               limit=common.HEARTBEAT_EVERY_S + 15, every=0.5)
    stops = wait_until("the idle stop", lambda: run_.stops_of(timer["id"]),
                       limit=common.IDLE_LIMIT_S + 90, every=1)
    beats = run_.heartbeats_of(timer["id"])
    reason, status, body = stops[0]
    figure(f"{len(beats)} heartbeats, idle stop {time.monotonic() - armed:.0f} s after the "
           f"timer started with idleSeconds {body.get('idleSeconds')}")
    assert len(beats) >= 2, f"{len(beats)} heartbeats before the idle stop"
    assert len(stops) == 1 and reason == "idle" and status == 200, stops
    assert body["idleSeconds"] >= common.IDLE_LIMIT_S, body


def make_desktop(artefacts):
    return Plasma(artefacts)


# Plasma always has a tray: the checks without a tray host do not apply. Its panel shows the
# running time in the item's tooltip, as the shared check reads it.
WITH_A_TRAY_HOST = [c for c in common.COMMON_CHECKS if c.fn not in (
    common.no_tray_host_close_keeps_window_reachable, common.desktop_quit_stops_the_timer)]
CHECKS = WITH_A_TRAY_HOST[:1] + [Check(window_clear_of_the_panel, 45)] + WITH_A_TRAY_HOST[1:] + [
    Check(common.tray_icon_stands_out_from_a_dark_panel, 60),
    # No input reaches KWin here: the idle check counts from the session's start.
    Check(idle_stop_without_any_input, common.IDLE_LIMIT_S + 150),
]
