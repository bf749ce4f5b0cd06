// A StatusNotifierWatcher for tests, on its own connection to the session bus. It also plays
// the panel: it reads the registered item's properties and calls its methods and its menu's.
// Everything runs on the default main context; pump_until() turns it while a test waits.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "private_session_bus.h"
#include "shell/gtk/tray_backend.h"

namespace hourglade::testing {

using namespace std::chrono_literals;

// Runs the default main context until pred() holds or the time runs out.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint wake = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = pred();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = pred();
  }
  g_source_remove(wake);
  return held;
}

class FakeWatcher {
 public:
  // with_host: whether the watcher says that a host (a panel that draws items) is registered.
  explicit FakeWatcher(bool with_host = true) : hosts_(with_host ? 1 : 0) {
    connection_ = private_session_connection();
    node_ = g_dbus_node_info_new_for_xml(R"xml(
      <node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierHostRegistered"/>
        <signal name="StatusNotifierHostUnregistered"/>
      </interface></node>)xml",
                                         nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                   node_->interfaces[0], &vtable, this, nullptr,
                                                   nullptr);
    label_subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "org.kde.StatusNotifierItem", "XAyatanaNewLabel", nullptr,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_label, this, nullptr);
    tooltip_subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer self) { ++static_cast<FakeWatcher*>(self)->tooltip_signals_; },
        this, nullptr);
    name_id_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<FakeWatcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
    pump_until([&] { return owned_; });
  }
  ~FakeWatcher() {
    g_dbus_connection_signal_unsubscribe(connection_, label_subscription_);
    g_dbus_connection_signal_unsubscribe(connection_, tooltip_subscription_);
    g_bus_unown_name(name_id_);
    g_dbus_connection_unregister_object(connection_, object_id_);
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  bool owned() const { return owned_; }
  // A panel's host registers with the watcher, or one leaves: the watcher says so with its
  // signal, and IsStatusNotifierHostRegistered says whether any host remains.
  void add_host() {
    ++hosts_;
    emit_watcher_signal("StatusNotifierHostRegistered");
  }
  void remove_host() {
    if (hosts_ > 0) --hosts_;
    emit_watcher_signal("StatusNotifierHostUnregistered");
  }
  // The items' bus names (the sender's unique name when an item registered a path).
  const std::vector<std::string>& items() const { return items_; }
  // What each item passed to RegisterStatusNotifierItem.
  const std::vector<std::string>& registrations() const { return registrations_; }
  int tooltip_signals() const { return tooltip_signals_; }
  // How often an item asked whether a host is registered (items ask after registering).
  int host_queries() const { return host_queries_; }
  const std::vector<std::string>& labels() const { return labels_; }

  // A method call on the registered item's name, answered while the main context runs.
  GVariant* call(const char* path, const char* interface, const char* method,
                 GVariant* parameters) {
    struct Pending {
      GVariant* reply = nullptr;
      bool done = false;
    } pending;
    g_dbus_connection_call(
        connection_, items_.at(0).c_str(), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          p->done = true;
        },
        &pending);
    pump_until([&] { return pending.done; });
    return pending.reply;
  }
  GVariant* property(const char* name) {
    GVariant* reply = call(std::string(gtk::kTrayItemPath).c_str(),
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  }
  std::string string_property(const char* name) {
    GVariant* value = property(name);
    if (value == nullptr) return "(missing)";
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : g_variant_print(value, TRUE);
    g_variant_unref(value);
    return text;
  }
  bool item_method(const char* method) {
    return item_call(method, g_variant_new("(ii)", 10, 10));
  }
  // What a panel does on a click when it can make activation tokens (Wayland).
  bool provide_token(const char* token) {
    return item_call("ProvideXdgActivationToken", g_variant_new("(s)", token));
  }
  bool item_call(const char* method, GVariant* parameters) {
    GVariant* reply = call(std::string(gtk::kTrayItemPath).c_str(),
                           "org.kde.StatusNotifierItem", method, parameters);
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      self->items_.push_back(service[0] == '/' ? sender : service);
      self->registrations_.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
      auto* self = static_cast<FakeWatcher*>(data);
      ++self->host_queries_;
      return g_variant_new_boolean(self->hosts_ > 0);
    }
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
  void emit_watcher_signal(const char* name) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", name, nullptr, nullptr);
  }
  static void on_label(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    const gchar* label = nullptr;
    g_variant_get(parameters, "(&s&s)", &label, nullptr);
    static_cast<FakeWatcher*>(data)->labels_.emplace_back(label);
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint label_subscription_ = 0;
  guint tooltip_subscription_ = 0;
  int hosts_ = 0;
  bool owned_ = false;
  int tooltip_signals_ = 0;
  int host_queries_ = 0;
  std::vector<std::string> items_;
  std::vector<std::string> registrations_;
  std::vector<std::string> labels_;
};

struct MenuEntry {
  int id;
  std::string type;  // "standard" or "separator"
  std::string label;
  bool enabled;
  std::string toggle_type = "";  // "checkmark" for a check item
  int toggle_state = -1;         // 1 ticked, 0 not, -1 not a check item
};

// The exported menu's first level, through com.canonical.dbusmenu.GetLayout.
inline std::vector<MenuEntry> menu_layout(FakeWatcher& panel) {
  const char* const no_properties[] = {nullptr};
  GVariant* reply = panel.call(std::string(gtk::kTrayMenuPath).c_str(),
                               "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, no_properties));
  std::vector<MenuEntry> entries;
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry{0, "standard", "", true};
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    if (g_variant_lookup(properties, "toggle-type", "&s", &text)) entry.toggle_type = text;
    g_variant_lookup(properties, "toggle-state", "i", &entry.toggle_state);
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// A click on the menu entry, as the panel's menu reports it; `time` is the click's X11 input
// time (0: the panel tells none).
inline bool click_menu_item(FakeWatcher& panel, int id, guint32 time = 0) {
  GVariant* reply = panel.call(std::string(gtk::kTrayMenuPath).c_str(), "com.canonical.dbusmenu",
                               "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), time));
  if (reply != nullptr) g_variant_unref(reply);
  return reply != nullptr;
}

}  // namespace hourglade::testing
