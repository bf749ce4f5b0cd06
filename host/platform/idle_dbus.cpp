// Idle time from a desktop's own service on the session bus: GNOME's Mutter idle monitor, or
// the freedesktop screen saver interface where a Wayland desktop offers it. A service that is
// not there, or that answers that the method is not supported (KDE Plasma on Wayland owns the
// screen saver name but answers every call so), is not a source: its readings fail `never`.
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <expected>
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

// One method call; its reply (of the given type), or how the failure counts. No bus at all,
// or a reply of another type than the interface's, is `never`.
std::expected<GVariant*, IdleFailure> call(const char* name, const char* path,
                                           const char* interface, const char* method,
                                           GVariant* arguments, const GVariantType* reply_type) {
  GDBusConnection* bus = session_bus();
  if (!bus) {
    if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
    return std::unexpected(IdleFailure::never);
  }
  GError* error = nullptr;
  // No auto-start: a desktop's idle service is there with the desktop or not at all.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, reply_type,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply) return reply;
  IdleFailure failure = IdleFailure::failed;
  if (error && g_dbus_error_is_remote_error(error)) {
    gchar* error_name = g_dbus_error_get_remote_error(error);
    failure = classify_bus_error(error_name ? error_name : "");
    g_free(error_name);
  } else if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) {
    failure = IdleFailure::never;
  }
  if (error) g_error_free(error);
  return std::unexpected(failure);
}

// A method that answers the idle time as one unsigned number of milliseconds.
class BusIdleSource final : public IdleSource {
 public:
  BusIdleSource(const char* name, const char* path, const char* interface, const char* method,
                const char* reply_type)
      : name_(name), path_(path), interface_(interface), method_(method),
        reply_type_(reply_type) {}

  IdleReading idle_time() override {
    const auto answer =
        call(name_, path_, interface_, method_, nullptr, G_VARIANT_TYPE(reply_type_));
    if (!answer) return std::unexpected(answer.error());
    GVariant* reply = *answer;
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
  const auto answer = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
  if (!answer) return false;
  GVariant* reply = *answer;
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
