"""Cinnamon on X11: the `cinnamon` shell (muffin, its window manager and compositor, with the
panel) on the session's Xvfb screen, its panel holding only the status applet
(xapp-status@cinnamon.org), which draws the items that xapp-sn-watcher (the StatusNotifierWatcher
the shell starts) hands over as XApp status icons; input, screenshots, stacking and focus
as on every X11 desktop (x11.py). The shell is also the notification server."""

import os
import time

import common
import x11
from common import Background, Check, Rect, run, wait_until

# What a Cinnamon session's bus starts on demand: the shell's helpers and the portal.
BUS_SERVICES = ["org.Cinnamon.*", "org.cinnamon.*", *common.portal_services("gtk")]
SN_WATCHER = "/usr/libexec/xapps/sn-watcher/xapp-sn-watcher"
PANEL_HEIGHT = 40  # the default bottom panel's height at scale 1


class Cinnamon(x11.X11Desktop):
    name = "cinnamon"
    desktop_names = "X-Cinnamon"

    def __init__(self, artefacts):
        super().__init__(artefacts)
        self.shell = None
        self.watcher = None

    def start(self):
        env = self.app_env(dict(os.environ))
        common.share_with_bus_services(XDG_CURRENT_DESKTOP=self.desktop_names)
        # The bottom panel with the status applet alone, so that what appears on it is the
        # app's icon (no clock, no window list).
        run(["gsettings", "set", "org.cinnamon", "enabled-applets",
             "['panel1:right:0:xapp-status@cinnamon.org:1']"], env=env)
        self.shell = Background(["cinnamon", "--replace"],
                                os.path.join(self.artefacts, "cinnamon.log"), env=env)
        self.wait_for_window_manager("muffin")
        bus = common.SessionBus()
        try:
            wait_until("the shell on the bus", lambda: bus.name_owner("org.Cinnamon"), limit=60)
        finally:
            bus.close()
        time.sleep(3)  # the panel's first frame
        self.start_tray_host()

    def close(self):
        for helper in (self.watcher, self.shell):
            if helper is not None:
                helper.stop()

    def tray_area(self):
        width, height = self.screen_size()
        return Rect(0, height - PANEL_HEIGHT, width, PANEL_HEIGHT)

    # --- The tray host: xapp-sn-watcher, which the shell starts itself ------------------------

    def start_tray_host(self):
        """The shell starts xapp-sn-watcher itself; once a check has ended it, it is started
        again as the shell does."""
        if not self._watcher_owner():
            self.watcher = Background([SN_WATCHER],
                                      os.path.join(self.artefacts, "sn-watcher.log"),
                                      env=self.app_env(dict(os.environ)))
        common.wait_for_watcher(True, limit=20)
        time.sleep(0.5)

    def stop_tray_host(self):
        if self.watcher is not None:
            self.watcher.stop()
            self.watcher = None
        common.end_pid(self._watcher_owner())
        common.wait_for_watcher(False, limit=10)

    def tray_host_running(self):
        return self._watcher_owner() is not None

    @staticmethod
    def _watcher_owner():
        bus = common.SessionBus()
        try:
            return bus.pid_of(common.WATCHER)
        finally:
            bus.close()


def make_desktop(artefacts):
    return Cinnamon(artefacts)


CHECKS = list(common.COMMON_CHECKS) + [
    Check(common.tray_icon_stands_out_installed, 60),
    Check(common.notification_click_brings_window_forward, 120),
]
