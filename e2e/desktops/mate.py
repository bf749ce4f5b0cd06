"""MATE on X11: marco (MATE's window manager, without compositing) and mate-panel with its
default layout on the session's Xvfb screen; the top panel's notification area (an applet the
panel starts over the bus) is the StatusNotifierWatcher and host; mate-notification-daemon,
which the bus starts, shows notifications. Input, screenshots, stacking and focus as on every X11 desktop (x11.py).
marco reads its settings from mate-settings-daemon-common's schemas."""

import os
import re
import time

import common
import x11
from common import Background, Check, Rect, run

# What a MATE session's bus starts on demand: the panel's applets (the notification area among
# them) and the portal.
BUS_SERVICES = ["org.mate.panel.applet.*", *common.portal_services("gtk")]
PANEL_HEIGHT = 24  # the default top panel's height at scale 1
NOTIFICATIONS = "/usr/lib/mate-notification-daemon/mate-notification-daemon"
HANDLE_WIDTH = 8  # the notification area's own handle, at its left end
CLOCK_WIDTH = 125  # the clock at the top panel's right end


class Mate(x11.X11Desktop):
    name = "mate"
    desktop_names = "MATE"

    def __init__(self, artefacts):
        super().__init__(artefacts)
        self.marco = None
        self.panel = None

    def start(self):
        env = self.app_env(dict(os.environ))
        common.share_with_bus_services(XDG_CURRENT_DESKTOP=self.desktop_names)
        self.marco = Background(["marco", "--no-composite", "--sm-disable"],
                                os.path.join(self.artefacts, "marco.log"), env=env)
        self.wait_for_window_manager("marco")
        # MATE's notification daemon is started by the bus when a notification comes and ends
        # when idle: this session's bus offers it by name, as a MATE session's does.
        services = os.path.join(os.environ["HOURGLADE_SESSION_DIR"], "bus", "services")
        with open(os.path.join(services, "org.freedesktop.Notifications.service"), "w",
                  encoding="utf-8") as f:
            f.write(f"[D-BUS Service]\nName=org.freedesktop.Notifications\nExec={NOTIFICATIONS}\n")
        run(["dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.ReloadConfig"])
        self.start_tray_host()

    def close(self):
        for helper in (self.panel, self.marco):
            if helper is not None:
                helper.stop()

    def tray_area(self):
        """Where the notification area draws its items: its applet's window on the top panel as
        the X server places it now (it grows with its items), less the handle at its left."""
        tree = run(["xwininfo", "-root", "-tree"], timeout=10)
        places = [tuple(int(v) for v in m.groups()) for m in re.finditer(
            r'"notification-area-applet": \(.*\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+)',
            tree)]
        # On the top panel: not the applet's menus, which are windows of the same name.
        places = [p for p in places if abs(p[1] - PANEL_HEIGHT) <= 4 and p[3] == 0]
        if not places:
            # The panel's left part up to the clock, whose minute changes.
            with open(os.path.join(self.artefacts, "window-tree.txt"), "w",
                      encoding="utf-8") as f:
                f.write(tree)
            width, _height = self.screen_size()
            return Rect(0, 0, width - CLOCK_WIDTH, PANEL_HEIGHT)
        width, height, x, y = max(places, key=lambda p: p[0])
        return Rect(x + HANDLE_WIDTH, y, max(1, width - HANDLE_WIDTH), height)

    # --- The tray host: the panel, whose notification area is the watcher --------------------

    def start_tray_host(self):
        self.panel = Background(["mate-panel"], os.path.join(self.artefacts, "mate-panel.log"),
                                env=self.app_env(dict(os.environ)))
        common.wait_for_watcher(True, limit=30)
        time.sleep(1.5)  # the panel's applets take their places

    def stop_tray_host(self):
        if self.panel is not None:
            self.panel.stop()
            self.panel = None
        common.wait_for_watcher(False, limit=15)

    def tray_host_running(self):
        return self.panel is not None and self.panel.running()


def make_desktop(artefacts):
    return Mate(artefacts)


CHECKS = list(common.COMMON_CHECKS) + [
    Check(common.tray_icon_stands_out_installed, 60),
    Check(common.notification_click_brings_window_forward, 120),
]
