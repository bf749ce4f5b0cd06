// Idle time from a desktop's own service on the session bus: GNOME's Mutter idle monitor, or
// the freedesktop screen saver interface where a Wayland desktop offers it (KDE).
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/idle_backends.h"

namespace hourglade {

namespace {

constexpr int kCallTimeoutMs = 1'000;

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

// One method call without arguments; its reply (of the given type) or none.
GVariant* call(const char* name, const char* path, const char* interface, const char* method,
               GVariant* arguments, const GVariantType* reply_type) {
  GDBusConnection* bus = session_bus();
  if (!bus) {
    if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, reply_type,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (error) g_error_free(error);
  return reply;
}

// A method that answers the idle time as one unsigned number of milliseconds.
class BusIdleSource final : public IdleSource {
 public:
  BusIdleSource(const char* name, const char* path, const char* interface, const char* method,
                const char* reply_type)
      : name_(name), path_(path), interface_(interface), method_(method),
        reply_type_(reply_type) {}

  std::optional<std::chrono::milliseconds> idle_time() override {
    GVariant* reply = call(name_, path_, interface_, method_, nullptr,
                           G_VARIANT_TYPE(reply_type_));
    if (!reply) return std::nullopt;
    guint64 idle_ms = 0;
    if (std::string_view(reply_type_) == "(t)") {
      g_variant_get(reply, "(t)", &idle_ms);
    } else {
      guint32 value = 0;
      g_variant_get(reply, "(u)", &value);
      idle_ms = value;
    }
    g_variant_unref(reply);
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<guint64>(idle_ms, static_cast<guint64>(INT64_MAX))));
  }

 private:
  const char* name_;
  const char* path_;
  const char* interface_;
  const char* method_;
  const char* reply_type_;
};

}  // namespace

bool bus_name_has_owner(const char* name) {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
  if (!reply) return false;
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  g_variant_unref(reply);
  return has_owner;
}

std::shared_ptr<IdleSource> make_mutter_idle_source() {
  return std::make_shared<BusIdleSource>(kMutterIdleBusName, "/org/gnome/Mutter/IdleMonitor/Core",
                                         "org.gnome.Mutter.IdleMonitor", "GetIdletime", "(t)");
}

std::shared_ptr<IdleSource> make_screensaver_idle_source() {
  // KDE answers in milliseconds (its idle-time library's unit), whatever the interface's
  // older documents say.
  return std::make_shared<BusIdleSource>(kScreenSaverBusName, "/org/freedesktop/ScreenSaver",
                                         "org.freedesktop.ScreenSaver", "GetSessionIdleTime",
                                         "(u)");
}

}  // namespace hourglade
