"""The desktop around the app on the test's private session bus: a panel that plays the
StatusNotifierWatcher (it reads the tray item and clicks it and its menu) and, unless left out,
a stand-in for GNOME's idle monitor, which the app asks for the idle time when the session says
"wayland". Without it the desktop offers the app no idle time at all, as a Wayland compositor
without an idle interface the app knows does. On request, a stand-in for GNOME's session
manager too, which the app registers with and which ends the session as a logout does. And a
notification service (org.freedesktop.Notifications) that keeps what the app sends and can
click it, unless left out (a desktop where no notification service answers).

All live on one connection of the test's own, served by a GLib main loop in a thread."""

import os
import signal
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from .waiting import wait_until  # noqa: E402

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

_SESSION_MANAGER_XML = """<node><interface name="org.gnome.SessionManager">
  <method name="RegisterClient">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
  </method>
  <method name="Inhibit">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="u" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="Uninhibit"><arg type="u" direction="in"/></method>
</interface></node>"""
INHIBIT_LOGOUT = 1

_SESSION_CLIENT_XML = """<node><interface name="org.gnome.SessionManager.ClientPrivate">
  <method name="EndSessionResponse">
    <arg type="b" direction="in"/><arg type="s" direction="in"/>
  </method>
  <signal name="QueryEndSession"><arg type="u"/></signal>
  <signal name="EndSession"><arg type="u"/></signal>
  <signal name="CancelEndSession"/>
  <signal name="Stop"/>
</interface></node>"""
SESSION_CLIENT_PATH = "/org/gnome/SessionManager/Client1"

_NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"

_IDLE_XML = """<node><interface name="org.gnome.Mutter.IdleMonitor">
  <method name="GetIdletime"><arg type="t" direction="out"/></method>
</interface></node>"""


class Desktop:
    def __init__(self, idle_monitor=True, session_manager=False, notifications=True):
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self._lock = threading.Lock()
        self.items = []  # bus names of registered tray items
        self.labels = []  # every XAyatanaNewLabel, in order
        self._idle_since = None  # monotonic time of the last "input"; None: always active
        self.session_clients = []  # (app id, bus name) of each RegisterClient
        self.end_session_responses = []  # (ok, reason) of each EndSessionResponse
        self.inhibitors = {}  # cookie: (app id, reason, flags)
        self.notifications = []  # each Notify as a dict, in order
        self.notifications_closed = []  # the ids of each CloseNotification, in order
        self._loop = GLib.MainLoop()
        self._thread = threading.Thread(target=self._loop.run, daemon=True)
        self._thread.start()
        self._serve(_WATCHER_XML, "/StatusNotifierWatcher", self._on_watcher_call,
                    self._on_watcher_property)
        if idle_monitor:
            self._serve(_IDLE_XML, "/org/gnome/Mutter/IdleMonitor/Core", self._on_idle_call,
                        None)
        self.bus.signal_subscribe(None, "org.kde.StatusNotifierItem", "XAyatanaNewLabel", None,
                                  None, Gio.DBusSignalFlags.NONE, self._on_label)
        if session_manager:
            self._serve(_SESSION_MANAGER_XML, "/org/gnome/SessionManager",
                        self._on_session_manager_call, None)
            self._serve(_SESSION_CLIENT_XML, SESSION_CLIENT_PATH, self._on_session_client_call,
                        None)
        if notifications:
            self._serve(_NOTIFICATIONS_XML, NOTIFICATIONS_PATH, self._on_notifications_call,
                        None)
        self._own("org.kde.StatusNotifierWatcher")
        if notifications:
            self._own("org.freedesktop.Notifications")
        if idle_monitor:
            self._own("org.gnome.Mutter.IdleMonitor")
        if session_manager:
            self._own("org.gnome.SessionManager")

    def close(self):
        self._loop.quit()
        if not self.bus.is_closed():  # the session bus may have ended under the test
            self.bus.close_sync(None)

    def bus_alive(self):
        return not self.bus.is_closed()

    def end_session_bus(self):
        """Ends the session's bus daemon, as the end of a desktop session does; gives its pid."""
        reply = self._bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                               GLib.Variant("(s)", ("org.freedesktop.DBus",)))
        pid = reply.unpack()[0]
        os.kill(pid, signal.SIGTERM)
        return pid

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

    # --- The session manager (GNOME's protocol for ending a session) ------------------------

    def _on_session_manager_call(self, _bus, sender, _path, _iface, method, params,
                                 invocation):
        with self._lock:
            if method == "RegisterClient":
                app_id, _startup_id = params.unpack()
                self.session_clients.append((app_id, sender))
                reply = GLib.Variant("(o)", (SESSION_CLIENT_PATH,))
            elif method == "Inhibit":
                app_id, _window, reason, flags = params.unpack()
                cookie = len(self.inhibitors) + 1
                self.inhibitors[cookie] = (app_id, reason, flags)
                reply = GLib.Variant("(u)", (cookie,))
            else:  # Uninhibit
                self.inhibitors.pop(params.unpack()[0], None)
                reply = None
        invocation.return_value(reply)

    def logout_inhibited(self):
        with self._lock:
            return any(flags & INHIBIT_LOGOUT for _app, _reason, flags in self.inhibitors.values())

    def _on_session_client_call(self, _bus, _sender, _path, _iface, _method, params,
                                invocation):
        with self._lock:
            self.end_session_responses.append(params.unpack())
        invocation.return_value(None)

    def session_client(self):
        """The bus name of the client that registered last, or None."""
        with self._lock:
            return self.session_clients[-1][1] if self.session_clients else None

    def _client_signal(self, name, args=None):
        self.bus.emit_signal(self.session_client(), SESSION_CLIENT_PATH,
                             "org.gnome.SessionManager.ClientPrivate", name, args)

    def end_session(self, limit=10.0, anyway=False):
        """A logout as GNOME's session manager runs it: it asks the client whether the session
        may end and waits for the answer, waits while a client holds the logout back (for at
        most `limit` seconds here, where a user would be asked), then ends the session and
        waits for the answer again. With `anyway`, the user chose "Log out anyway" (or the
        logout was forced): the session ends at once, whatever the client holds back."""
        self._client_signal("QueryEndSession", GLib.Variant("(u)", (0,)))
        wait_until("the app's answer to QueryEndSession",
                   lambda: len(self.end_session_responses) >= 1, limit=limit)
        if not anyway:
            wait_until("the app to let the logout go on", lambda: not self.logout_inhibited(),
                       limit=limit)
        self._client_signal("EndSession", GLib.Variant("(u)", (0,)))
        wait_until("the app's answer to EndSession, or its end",
                   lambda: len(self.end_session_responses) >= 2 or self.app_pid() is None,
                   limit=limit)

    # --- The notification service ------------------------------------------------------------

    def _on_notifications_call(self, _bus, sender, _path, _iface, method, params, invocation):
        reply = None
        with self._lock:
            if method == "Notify":
                app_name, replaces_id, icon, summary, body, actions, hints, _timeout = \
                    params.unpack()
                notification_id = replaces_id or len(self.notifications) + 1
                self.notifications.append({
                    "id": notification_id, "replaces_id": replaces_id, "sender": sender,
                    "app_name": app_name, "icon": icon, "summary": summary, "body": body,
                    "actions": actions, "desktop_entry": hints.get("desktop-entry"),
                    "image_path": hints.get("image-path")})
                reply = GLib.Variant("(u)", (notification_id,))
            elif method == "CloseNotification":
                self.notifications_closed.append(params.unpack()[0])
                reply = None
            elif method == "GetCapabilities":
                reply = GLib.Variant("(as)", (["actions", "body"],))
            else:  # GetServerInformation
                reply = GLib.Variant("(ssss)", ("stand-in", "e2e", "1", "1.2"))
        invocation.return_value(reply)

    def notifications_received(self):
        with self._lock:
            return list(self.notifications)

    def notifications_withdrawn(self):
        """The ids the app asked the server to close, in order."""
        with self._lock:
            return list(self.notifications_closed)

    def invoke_notification_action(self, notification, label):
        """The user clicks the notification's button with this label."""
        actions = notification["actions"]
        key = next(actions[i] for i in range(0, len(actions), 2) if actions[i + 1] == label)
        self.bus.emit_signal(notification["sender"], NOTIFICATIONS_PATH,
                             "org.freedesktop.Notifications", "ActionInvoked",
                             GLib.Variant("(us)", (notification["id"], key)))

    def click_notification(self, notification):
        """The user clicks the notification's body: the server invokes its default action."""
        self.bus.emit_signal(notification["sender"], NOTIFICATIONS_PATH,
                             "org.freedesktop.Notifications", "ActionInvoked",
                             GLib.Variant("(us)", (notification["id"], "default")))
