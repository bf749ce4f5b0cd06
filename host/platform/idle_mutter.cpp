/*
 * Reads the idle time from GNOME's Mutter with a blocking call on the session bus, and can ask the
 * bus whether Mutter's name has an owner. Both paths borrow the connection through session_bus and
 * turn a failure into an empty or false result, so a time-out looks the same as an absent service.
 * No state is kept between readings.
 */
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>

#include "platform/idle_backends.h"

namespace hourglade {

namespace {

constexpr const char* kBusName = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kObjectPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";
constexpr int kCallTimeoutMs = 1'000;

// Returns a reference that the caller must release, or null when there is no session bus.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

class MutterIdleSource final : public IdleSource {
 public:
  std::optional<std::chrono::milliseconds> idle_time() override {
    GDBusConnection* bus = session_bus();
    if (!bus) return std::nullopt;
    GError* error = nullptr;
    // Naming the reply type makes GLib report any other type as an error, so the unpacking below
    // can rely on one unsigned 64-bit number.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, kInterface, "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      if (error) g_error_free(error);
      return std::nullopt;
    }
    guint64 idle_ms = 0;
    g_variant_get(reply, "(t)", &idle_ms);
    g_variant_unref(reply);
    // The cap keeps a count above INT64_MAX from turning negative in the signed cast.
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<guint64>(idle_ms, static_cast<guint64>(INT64_MAX))));
  }
};

}  // namespace

// The question goes to the bus itself, not to Mutter, so it does not depend on Mutter answering.
bool mutter_idle_monitor_available() {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  g_variant_unref(reply);
  return has_owner;
}

std::shared_ptr<IdleSource> make_mutter_idle_source() {
  return std::make_shared<MutterIdleSource>();
}

}  // namespace hourglade
