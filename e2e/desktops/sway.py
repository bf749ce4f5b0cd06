"""sway (wlroots) headless, as a sway user has it: the compositor with the pixman renderer on a
virtual output, waybar with its tray module as the StatusNotifierWatcher and host, input through
a virtual pointer (wayland_pointer.py) and wtype (a virtual keyboard), screenshots with grim.

sway refuses to run as root, so it runs as an unprivileged user made for the test; the app,
waybar and the tools run as the session's user and reach sway's sockets by absolute path."""

import glob
import json
import os
import pwd
import shutil
import tempfile
import time

import common
from wayland_pointer import VirtualPointer
from common import Background, Check, Rect, WindowState, run, wait_until

# What a sway session's bus starts on demand: the portal, with wlroots' and GTK's backends.
BUS_SERVICES = common.portal_services("wlr", "gtk")
USER = "hourglade-desktop-test"
SIZE = (1280, 800)
BAR_HEIGHT = 30
TRAY_WIDTH = 240  # the bar's right end, where waybar puts its only module, the tray
TRAY_PADDING = 10

# Tabbed, so that a window behind another is hidden as on a stacking desktop. sway's default
# for an activation is only to mark the window urgent; "smart" is what users set so that a
# launcher or a tray can bring a window forward on the visible workspace.
SWAY_CONFIG = f"""
output HEADLESS-1 mode {SIZE[0]}x{SIZE[1]} position 0 0
xwayland disable
workspace_layout tabbed
focus_on_window_activation smart
seat seat0 hide_cursor 0
"""

WAYBAR_CONFIG = {
    "layer": "top", "position": "top", "height": BAR_HEIGHT,
    "modules-left": [], "modules-center": [], "modules-right": ["tray"],
    "tray": {"icon-size": 22, "spacing": 8},
}
# sway's bars are black; so is this one (the dark panel the icon must show on).
WAYBAR_STYLE = """
* { font-family: sans-serif; font-size: 13px; border: none; }
window#waybar { background: #000000; color: #ffffff; }
#tray { padding: 0 %dpx; }
""" % TRAY_PADDING


def test_user():
    """The unprivileged user sway runs as, made when missing (the tests run as root)."""
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USER])
        return pwd.getpwnam(USER)


class Sway(common.RealDesktop):
    name = "sway"

    def __init__(self, artefacts):
        super().__init__(artefacts)
        self.runtime = None
        self.sway = None
        self.waybar = None
        self.wayland = None
        self.swaysock = None
        self.pointer = None

    # --- Life -------------------------------------------------------------------------------

    def start(self):
        user = test_user()
        self.runtime = tempfile.mkdtemp(prefix="hourglade-sway-")
        os.chown(self.runtime, user.pw_uid, user.pw_gid)
        os.chmod(self.runtime, 0o700)
        config = os.path.join(self.runtime, "config")
        with open(config, "w", encoding="utf-8") as f:
            f.write(SWAY_CONFIG)
        env = {"PATH": os.environ["PATH"], "HOME": self.runtime, "XDG_RUNTIME_DIR": self.runtime,
               "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
               "WLR_LIBINPUT_NO_DEVICES": "1", "LANG": "C.UTF-8"}
        self.sway = Background(
            ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
             "sway", "-c", config], os.path.join(self.artefacts, "sway.log"), env=env)
        self.wayland = wait_until("sway's Wayland socket", lambda: self._socket("wayland-*[0-9]"))
        self.swaysock = wait_until("sway's IPC socket", lambda: self._socket("sway-ipc.*.sock"))
        wait_until("sway to answer", lambda: self.swaymsg("-t", "get_outputs"))
        # Before any client starts: a seat with a pointer from the start, as with a mouse.
        self.pointer = VirtualPointer(self.wayland, *SIZE)
        self._write_waybar_files()
        self.start_tray_host()

    def _socket(self, pattern):
        if not self.sway.running():
            raise RuntimeError("sway ended; see sway.log")
        found = glob.glob(os.path.join(self.runtime, pattern))
        return found[0] if found else None

    def _write_waybar_files(self):
        self.waybar_config = os.path.join(self.artefacts, "waybar-config.json")
        self.waybar_style = os.path.join(self.artefacts, "waybar-style.css")
        with open(self.waybar_config, "w", encoding="utf-8") as f:
            json.dump(WAYBAR_CONFIG, f)
        with open(self.waybar_style, "w", encoding="utf-8") as f:
            f.write(WAYBAR_STYLE)

    def close(self):
        if self.pointer is not None:
            self.pointer.close()
        if self.waybar is not None:
            self.waybar.stop()
        if self.sway is not None:
            self.sway.stop()
        if self.runtime is not None:
            shutil.rmtree(self.runtime, ignore_errors=True)

    def app_env(self, base):
        env = dict(base, WAYLAND_DISPLAY=self.wayland, SWAYSOCK=self.swaysock,
                   XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="sway", GDK_BACKEND="wayland")
        env.pop("DISPLAY", None)  # sway here has no Xwayland: nothing X11 is reachable
        return env

    def _tool_env(self):
        return self.app_env(dict(os.environ))

    def swaymsg(self, *args):
        return json.loads(run(["swaymsg", "-r", *args], env=self._tool_env(), timeout=10))

    # --- Seeing ---------------------------------------------------------------------------------

    def screenshot(self, path):
        run(["grim", path], env=self._tool_env(), timeout=20)

    def _views(self, node):
        if node.get("pid") and node.get("type") in ("con", "floating_con"):
            yield node
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            yield from self._views(child)

    def window_of_pid(self, pid):
        for view in self._views(self.swaymsg("-t", "get_tree")):
            if view["pid"] == pid:
                r = view["rect"]
                return WindowState(Rect(r["x"], r["y"], r["width"], r["height"]),
                                   focused=view["focused"], on_top=bool(view.get("visible")),
                                   minimised=None, title=view.get("name") or "")
        return None

    def tray_area(self):
        return Rect(SIZE[0] - TRAY_WIDTH, 0, TRAY_WIDTH, BAR_HEIGHT)

    def tray_icon_spot(self, run_):
        """waybar puts its only item at the bar's right end, inside the tray's padding."""
        size = WAYBAR_CONFIG["tray"]["icon-size"]
        return SIZE[0] - TRAY_PADDING - size // 2, BAR_HEIGHT // 2

    # --- Doing ------------------------------------------------------------------------------------

    def close_window_of_pid(self, pid):
        """What sway's close binding does: ask the focused window to close."""
        self.swaymsg(f"[pid={pid}]", "focus")
        self.swaymsg("kill")

    def click(self, x, y, button):
        self.pointer.click(x, y, button)

    def press_keys(self, *keys):
        argv = ["wtype"]
        for key in keys:
            argv += ["-k", key, "-s", "80"]
        run(argv, env=self._tool_env(), timeout=10)

    # --- The tray host -----------------------------------------------------------------------------

    def start_tray_host(self):
        self.waybar = Background(["waybar", "-c", self.waybar_config, "-s", self.waybar_style],
                                 os.path.join(self.artefacts, "waybar.log"), env=self._tool_env())
        common.wait_for_watcher(True, limit=15)
        time.sleep(0.5)  # its bar's first frame

    def stop_tray_host(self):
        if self.waybar is not None:
            self.waybar.stop()
            self.waybar = None
        common.wait_for_watcher(False, limit=10)

    def tray_host_running(self):
        return self.waybar is not None and self.waybar.running()


def make_desktop(artefacts):
    return Sway(artefacts)


# The idle check waits five minutes without input: last, and a check of its own.
CHECKS = list(common.COMMON_CHECKS) + [
    Check(common.idle_stop_after_five_minutes_without_input, common.IDLE_LIMIT_S + 150)]
