"""What the X11 desktops share (XFCE, Cinnamon, MATE, LXQt): screenshots with ImageMagick's
`import`, input with xdotool, and windows, stacking and focus from the window manager's own root
window properties (_NET_CLIENT_LIST, _NET_ACTIVE_WINDOW, _NET_CLIENT_LIST_STACKING,
_NET_WM_STATE)."""

import re

import common
from common import Rect, WindowState, run, wait_until


def xprop_root(name):
    return run(["xprop", "-root", name], timeout=10)


def window_ids(text):
    return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", text.split("#", 1)[-1])]


class X11Desktop(common.RealDesktop):
    """A desktop on the session's Xvfb screen; `desktop_names` is its XDG_CURRENT_DESKTOP."""

    desktop_names = ""

    def app_env(self, base):
        env = dict(base, XDG_SESSION_TYPE="x11", XDG_CURRENT_DESKTOP=self.desktop_names,
                   GDK_BACKEND="x11")
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def wait_for_window_manager(self, name):
        wait_until(f"{name} to manage the screen",
                   lambda: "window id" in xprop_root("_NET_SUPPORTING_WM_CHECK"), limit=30)

    def screen_size(self):
        width, height = run(["xdotool", "getdisplaygeometry"], timeout=10).split()[:2]
        return int(width), int(height)

    # --- Seeing ---------------------------------------------------------------------------------

    def screenshot(self, path):
        run(["import", "-window", "root", path], timeout=20)

    def _windows_of_pid(self, pid):
        found = []
        for window in window_ids(xprop_root("_NET_CLIENT_LIST")):
            out = run(["xprop", "-id", str(window), "_NET_WM_PID"], timeout=10, check=False)
            if re.search(rf"= {pid}$", out.strip()):
                found.append(window)
        return found

    def window_of_pid(self, pid):
        windows = self._windows_of_pid(pid)
        if not windows:
            return None
        window = windows[0]
        state = run(["xprop", "-id", str(window), "_NET_WM_STATE", "_NET_WM_NAME"], timeout=10)
        minimised = "_NET_WM_STATE_HIDDEN" in state
        active = window_ids(xprop_root("_NET_ACTIVE_WINDOW"))
        stacking = [w for w in window_ids(xprop_root("_NET_CLIENT_LIST_STACKING"))
                    if "_NET_WM_STATE_HIDDEN" not in run(
                        ["xprop", "-id", str(w), "_NET_WM_STATE"], timeout=10, check=False)
                    and "_NET_WM_WINDOW_TYPE_DOCK" not in run(
                        ["xprop", "-id", str(w), "_NET_WM_WINDOW_TYPE"], timeout=10, check=False)]
        info = run(["xwininfo", "-id", str(window)], timeout=10)
        values = {key: int(re.search(rf"{label}:\s+(-?\d+)", info)[1]) for key, label in (
            ("X", "Absolute upper-left X"), ("Y", "Absolute upper-left Y"),
            ("WIDTH", "Width"), ("HEIGHT", "Height"))}
        title = re.search(r'_NET_WM_NAME\(UTF8_STRING\) = "(.*)"', state)
        return WindowState(
            Rect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]),
            focused=window in active, on_top=bool(stacking) and stacking[-1] == window,
            minimised=minimised, title=title[1] if title else "")

    # --- Doing ------------------------------------------------------------------------------------

    def close_window_of_pid(self, pid):
        """Alt+F4 on the window, the close binding of these window managers."""
        window = self._windows_of_pid(pid)[0]
        run(["xdotool", "windowactivate", "--sync", str(window)], timeout=10, check=False)
        run(["xdotool", "key", "--clearmodifiers", "alt+F4"], timeout=10)

    def click(self, x, y, button):
        number = {"left": 1, "middle": 2, "right": 3}[button]
        run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(number)], timeout=10)

    def press_keys(self, *keys):
        run(["xdotool", "key", "--delay", "80", *keys], timeout=10)
