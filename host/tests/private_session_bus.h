// A connection of a test's own to the session bus, apart from GIO's shared one: a stand-in
// service on it owns its names and answers on the thread-default main context that was current
// when it was made, and closing it drops them, as a real service's exit does.
#pragma once

#include <gio/gio.h>

namespace hourglade::testing {

// A new connection to the session bus, or null with *error set (when error is not null).
inline GDBusConnection* private_session_connection(GError** error = nullptr) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (address == nullptr) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  return connection;
}

}  // namespace hourglade::testing
