"""XFCE on X11: xfwm4 (XFCE's window manager) and xfce4-panel with its notification-area plugin
(systray, which in XFCE 4.18 is also the StatusNotifierWatcher and host), configured through
xfconf as a first start leaves them, on the session's Xvfb screen; input with xdotool,
screenshots, stacking and focus as on every X11 desktop (x11.py)."""

import os
import time

import common
import x11
from common import Background, Check, Rect, run, wait_until

# What an XFCE session's bus starts on demand: its settings store (the checks start it
# themselves, in this session's directories) and the portal with GTK's backend.
BUS_SERVICES = ["org.xfce.Xfconf", *common.portal_services("gtk")]
PANEL_SIZE = 32
XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"

# One panel along the top, the whole width, with the notification area as its only plugin.
PANEL_XML = f"""<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{PANEL_SIZE}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
"""


class Xfce(x11.X11Desktop):
    name = "xfce"
    desktop_names = "XFCE"

    def __init__(self, artefacts):
        super().__init__(artefacts)
        self.xfconfd = None
        self.xfwm = None
        self.panel = None

    # --- Life -------------------------------------------------------------------------------

    def start(self):
        channel_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "xfce4", "xfconf",
                                   "xfce-perchannel-xml")
        os.makedirs(channel_dir, exist_ok=True)
        with open(os.path.join(channel_dir, "xfce4-panel.xml"), "w", encoding="utf-8") as f:
            f.write(PANEL_XML)
        # Started here rather than by the bus, so that it reads this session's XDG directories.
        self.xfconfd = Background([XFCONFD], os.path.join(self.artefacts, "xfconfd.log"))
        bus = common.SessionBus()
        try:
            wait_until("xfconfd on the bus", lambda: bus.name_owner("org.xfce.Xfconf"))
        finally:
            bus.close()
        self.xfwm = Background(["xfwm4", "--compositor=off", "--sm-client-disable"],
                               os.path.join(self.artefacts, "xfwm4.log"))
        self.wait_for_window_manager("xfwm4")
        self.start_tray_host()

    def close(self):
        for helper in (self.panel, self.xfwm, self.xfconfd):
            if helper is not None:
                helper.stop()

    def tray_area(self):
        width = int(run(["xdotool", "getdisplaygeometry"], timeout=10).split()[0])
        return Rect(0, 0, width, PANEL_SIZE)

    # --- The tray host -----------------------------------------------------------------------------

    def start_tray_host(self):
        self.panel = Background(["xfce4-panel", "--sm-client-disable"],
                                os.path.join(self.artefacts, "xfce4-panel.log"))
        common.wait_for_watcher(True, limit=20)
        time.sleep(0.5)  # the panel's first frame

    def stop_tray_host(self):
        if self.panel is not None:
            self.panel.stop()
            self.panel = None
        common.wait_for_watcher(False, limit=10)

    def tray_host_running(self):
        return self.panel is not None and self.panel.running()

    def set_dark_panel(self, dark):
        """A dark panel as a user sets it in the panel's preferences: its "Dark mode" switch (the
        panel's widgets and icons take the dark variant of the theme, light glyphs) and a dark
        background colour; or back to the theme's light panel."""
        run(["xfconf-query", "-c", "xfce4-panel", "-p", "/panels/dark-mode", "-n", "-t", "bool",
             "-s", "true" if dark else "false"])
        prefix = ["xfconf-query", "-c", "xfce4-panel", "-p", "/panels/panel-1/"]
        if not dark:
            run(prefix[:-1] + [prefix[-1] + "background-style", "-n", "-t", "uint", "-s", "0"])
            return
        values = []
        for channel in DARK_PANEL:
            values += ["-t", "double", "-s", str(channel)]
        run(prefix[:-1] + [prefix[-1] + "background-rgba", "-n", *values])
        run(prefix[:-1] + [prefix[-1] + "background-style", "-n", "-t", "uint", "-s", "1"])
        time.sleep(0.5)  # the panel's redraw


# A dark panel, as XFCE users pick in the panel's preferences.
DARK_PANEL = (0.1, 0.1, 0.1, 1.0)


def make_desktop(artefacts):
    return Xfce(artefacts)


CHECKS = list(common.COMMON_CHECKS) + [Check(common.tray_icon_stands_out_from_a_dark_panel, 60)]
