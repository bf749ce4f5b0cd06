"""The desktop around the app on the test's private session bus: a panel that plays the
StatusNotifierWatcher (it reads the tray item and clicks it and its menu) and a stand-in for
GNOME's idle monitor, which the app asks for the idle time when the session says "wayland".

Both live on one connection of the test's own, served by a GLib main loop in a thread."""

import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

TRAY_ITEM_PATH = "/com/hourglade/desktop/StatusNotifierItem"
TRAY_MENU_PATH = "/com/hourglade/desktop/StatusNotifierItem/Menu"
APP_BUS_NAME = "com.hourglade.desktop"

_WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""

_IDLE_XML = """<node><interface name="org.gnome.Mutter.IdleMonitor">
  <method name="GetIdletime"><arg type="t" direction="out"/></method>
</interface></node>"""


class Desktop:
    def __init__(self):
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self._lock = threading.Lock()
        self.items = []  # bus names of registered tray items
        self.labels = []  # every XAyatanaNewLabel, in order
        self._idle_since = None  # monotonic time of the last "input"; None: always active
        self._loop = GLib.MainLoop()
        self._thread = threading.Thread(target=self._loop.run, daemon=True)
        self._thread.start()
        self._serve(_WATCHER_XML, "/StatusNotifierWatcher", self._on_watcher_call,
                    self._on_watcher_property)
        self._serve(_IDLE_XML, "/org/gnome/Mutter/IdleMonitor/Core", self._on_idle_call, None)
        self.bus.signal_subscribe(None, "org.kde.StatusNotifierItem", "XAyatanaNewLabel", None,
                                  None, Gio.DBusSignalFlags.NONE, self._on_label)
        self._own("org.kde.StatusNotifierWatcher")
        self._own("org.gnome.Mutter.IdleMonitor")

    def close(self):
        self._loop.quit()
        self.bus.close_sync(None)

    def _serve(self, xml, path, on_call, on_property):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        self.bus.register_object(path, info, on_call, on_property, None)

    def _own(self, name):
        reply = self._bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "RequestName",
                               GLib.Variant("(su)", (name, 4)))
        if reply.unpack()[0] != 1:
            raise RuntimeError(f"could not own {name} on the test bus")

    def _bus_call(self, dest, path, interface, method, args=None, timeout_ms=5000):
        return self.bus.call_sync(dest, path, interface, method, args, None,
                                  Gio.DBusCallFlags.NONE, timeout_ms, None)

    # --- The watcher's side ---------------------------------------------------------------

    def _on_watcher_call(self, _bus, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            with self._lock:
                self.items.append(sender if service.startswith("/") else service)
        invocation.return_value(None)

    def _on_watcher_property(self, _bus, _sender, _path, _iface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        with self._lock:
            return GLib.Variant("as", list(self.items))

    def _on_label(self, _bus, _sender, _path, _iface, _signal, params):
        with self._lock:
            self.labels.append(params.unpack()[0])

    # --- The panel's side: reading and clicking the app's tray item ------------------------

    def tray_item(self):
        """The bus name of the tray item that registered last (the running app's)."""
        with self._lock:
            return self.items[-1] if self.items else None

    def forget_tray_items(self):
        with self._lock:
            self.items.clear()
            self.labels.clear()

    def tray_property(self, name):
        reply = self._bus_call(self.tray_item(), TRAY_ITEM_PATH,
                               "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)))
        return reply.unpack()[0]

    def tray_title(self):
        """The text beside the icon, as a panel reads it."""
        return self.tray_property("XAyatanaLabel")

    def announced_titles(self):
        """Every title the item announced with XAyatanaNewLabel, which panels redraw on."""
        with self._lock:
            return list(self.labels)

    def tray_menu(self):
        """The menu's first level as (id, label) pairs; separators have the label None."""
        reply = self._bus_call(self.tray_item(), TRAY_MENU_PATH, "com.canonical.dbusmenu",
                               "GetLayout", GLib.Variant("(iias)", (0, -1, [])))
        _revision, (_id, _props, children) = reply.unpack()
        entries = []
        for child_id, props, _grandchildren in children:
            separator = props.get("type") == "separator"
            entries.append((child_id, None if separator else props.get("label")))
        return entries

    def click_tray_menu(self, label):
        """Clicks the menu item with this label, as a panel does after the right click."""
        ids = [item_id for item_id, text in self.tray_menu() if text == label]
        if not ids:
            raise AssertionError(f"no tray menu item {label!r} in {self.tray_menu()!r}")
        self._bus_call(self.tray_item(), TRAY_MENU_PATH, "com.canonical.dbusmenu", "Event",
                       GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))

    def app_pid(self):
        """The process that owns the app's single-instance name, or None."""
        try:
            reply = self._bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                   GLib.Variant("(s)", (APP_BUS_NAME,)))
        except GLib.Error:
            return None
        return reply.unpack()[0]

    # --- The idle monitor --------------------------------------------------------------------

    def _on_idle_call(self, _bus, _sender, _path, _iface, _method, _params, invocation):
        with self._lock:
            since = self._idle_since
        idle_ms = 0 if since is None else int((time.monotonic() - since) * 1000)
        invocation.return_value(GLib.Variant("(t)", (idle_ms,)))

    def user_active(self):
        """The user keeps using the computer: the idle time stays at zero."""
        with self._lock:
            self._idle_since = None

    def user_idle_for(self, seconds):
        """The user's last input was `seconds` ago, and none comes after it."""
        with self._lock:
            self._idle_since = time.monotonic() - seconds
