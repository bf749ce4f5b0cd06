"""LXQt on X11: openbox (the window manager Debian's LXQt uses by default) and lxqt-panel on the
session's Xvfb screen, the panel at the top with its status notifier plugin alone (the plugin
is the StatusNotifierWatcher and host; it shows the item's icon and, on hover, only the
tooltip's title); lxqt-notificationd shows notifications. The panel finds its plugins and
theme only with XDG_CONFIG_DIRS as `startlxqt` sets it. Input, screenshots, stacking and focus
as on every X11 desktop (x11.py)."""

import os
import time

import common
import x11
from common import Background, Check, Rect

BUS_SERVICES = [*common.portal_services("gtk")]
PANEL_HEIGHT = 32
CONFIG_DIRS = "/etc:/etc/xdg:/usr/share"

PANEL_CONF = f"""[General]
__userfile__=true

[panel1]
plugins=statusnotifier
position=Top
panelSize={PANEL_HEIGHT}
desktop=0

[statusnotifier]
alignment=Right
type=statusnotifier
"""


class Lxqt(x11.X11Desktop):
    name = "lxqt"
    desktop_names = "LXQt"

    def __init__(self, artefacts):
        super().__init__(artefacts)
        self.openbox = None
        self.panel = None
        self.notifications = None

    def lxqt_env(self):
        return dict(self.app_env(dict(os.environ)), XDG_CONFIG_DIRS=CONFIG_DIRS)

    def start(self):
        common.share_with_bus_services(XDG_CURRENT_DESKTOP=self.desktop_names)
        folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "lxqt")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "panel.conf"), "w", encoding="utf-8") as f:
            f.write(PANEL_CONF)
        self.openbox = Background(["openbox"], os.path.join(self.artefacts, "openbox.log"),
                                  env=self.lxqt_env())
        self.wait_for_window_manager("openbox")
        self.notifications = Background(["lxqt-notificationd"],
                                        os.path.join(self.artefacts, "lxqt-notificationd.log"),
                                        env=self.lxqt_env())
        self.start_tray_host()

    def close(self):
        for helper in (self.panel, self.notifications, self.openbox):
            if helper is not None:
                helper.stop()

    def tray_area(self):
        width, _height = self.screen_size()
        return Rect(0, 0, width, PANEL_HEIGHT)

    # --- The tray host: the panel's status notifier plugin --------------------------------------

    def start_tray_host(self):
        self.panel = Background(["lxqt-panel"], os.path.join(self.artefacts, "lxqt-panel.log"),
                                env=self.lxqt_env())
        common.wait_for_watcher(True, limit=30)
        time.sleep(1)  # the panel's first frame

    def stop_tray_host(self):
        if self.panel is not None:
            self.panel.stop()
            self.panel = None
        common.wait_for_watcher(False, limit=15)

    def tray_host_running(self):
        return self.panel is not None and self.panel.running()


def make_desktop(artefacts):
    return Lxqt(artefacts)


CHECKS = list(common.COMMON_CHECKS) + [
    Check(common.tray_icon_stands_out_installed, 60),
    Check(common.notification_click_brings_window_forward, 120),
]
