#include "shell/gtk/tray_backend.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace hourglade::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemIdKey = "hourglade-item-id";

constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The image as the item's IconPixmap: ARGB32 pixels in network byte order.
GVariant* pixmap_of(GdkPixbuf* pixbuf) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                      : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::vector<guchar> argb;
  argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + x * 4;
      argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  g_object_unref(rgba);
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guchar));
  GVariant* entry = g_variant_new("(ii@ay)", width, height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
}

Result<GdkPixbuf*> decode_png(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  const bool ok = loader != nullptr && gdk_pixbuf_loader_write(loader, png.data(), png.size(),
                                                               &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  Error message = "tray icon image could not be decoded";
  if (error != nullptr) {
    message += std::string(": ") + error->message;
    g_error_free(error);
  }
  if (loader != nullptr) {
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  if (pixbuf == nullptr) return std::unexpected(message);
  return pixbuf;
}

// The name when the icon theme finds an icon by it (installed in a theme, or unthemed in one of
// the theme's search folders), else "".
std::string themed_icon_or_empty(const std::string& name) {
  if (name.empty()) return "";
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), name.c_str(), 16,
                                                 static_cast<GtkIconLookupFlags>(0));
  if (info == nullptr) return "";
  g_object_unref(info);
  return name;
}

}  // namespace

struct TrayBackend::Impl {
  std::atomic<bool> created{false};
  TrayIconSpec spec;  // fixed after create()

  mutable std::mutex title_mutex;
  std::string label;  // the title text; "" for none
  std::string note;   // the tooltip's extra line; "" for none
  guint tooltip_source = 0;  // a pending refresh of the fallback icon's tooltip

  std::string themed_icon;  // the requested icon name when the icon theme has it, else ""

  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint name_id = 0;
  guint watch_id = 0;
  std::string bus_name;
  bool registered = false;
  GCancellable* cancellable = nullptr;

  GdkPixbuf* pixbuf = nullptr;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  GtkWidget* gtk_menu = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* status_icon = nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS

  ~Impl() {
    if (tooltip_source != 0) g_source_remove(tooltip_source);
    if (cancellable != nullptr) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (name_id != 0) g_bus_unown_name(name_id);
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (menu_root != nullptr) g_object_unref(menu_root);
    if (status_icon != nullptr) g_object_unref(status_icon);
    if (gtk_menu != nullptr) gtk_widget_destroy(gtk_menu);
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }

  std::string current_label() const {
    std::lock_guard lock(title_mutex);
    return label;
  }

  void menu_event(std::string_view id) {
    if (spec.on_menu_event) spec.on_menu_event(id);
  }
  void click(MouseButton button) {
    if (spec.on_click) spec.on_click(TrayClickEvent{TrayClickEvent::Kind::click, button,
                                                    ButtonState::up});
  }
  void popup_menu() {
    if (gtk_menu != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(gtk_menu), nullptr);
  }

  // --- The menu, twice: exported over D-Bus and as a GtkMenu for the fallback ---------------

  void build_menus() {
    menu_root = dbusmenu_menuitem_new();
    gtk_menu = gtk_menu_new();
    g_object_ref_sink(gtk_menu);
    for (const MenuItem& item : spec.menu) {
      DbusmenuMenuitem* exported = dbusmenu_menuitem_new();
      GtkWidget* widget = nullptr;
      if (item.separator) {
        dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_TYPE,
                                       "separator");
        widget = gtk_separator_menu_item_new();
      } else {
        dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_LABEL,
                                       item.text.c_str());
        dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_ENABLED,
                                            item.enabled);
        dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
        g_object_set_data_full(G_OBJECT(exported), kItemIdKey, g_strdup(item.id.c_str()),
                               g_free);
        g_signal_connect(exported, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(on_exported_item_activated), this);

        widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_gtk_item_activated), this);
      }
      dbusmenu_menuitem_child_append(menu_root, exported);
      g_object_unref(exported);
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
    }
    gtk_widget_show_all(gtk_menu);
    menu_server = dbusmenu_server_new(std::string(kTrayMenuPath).c_str());
    dbusmenu_server_set_root(menu_server, menu_root);
  }

  static void on_exported_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr) static_cast<Impl*>(self)->menu_event(id);
  }
  static void on_gtk_item_activated(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr) static_cast<Impl*>(self)->menu_event(id);
  }

  // --- The StatusNotifierItem -----------------------------------------------------------------

  Status export_item() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      // No session bus: the GtkStatusIcon is the tray.
      if (error != nullptr) g_error_free(error);
      show_status_icon();
      return {};
    }
    node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    object_id = g_dbus_connection_register_object(bus, std::string(kTrayItemPath).c_str(),
                                                  node->interfaces[0], &vtable, this, nullptr,
                                                  &error);
    if (object_id == 0) {
      Error message = std::string("tray icon could not be exported: ") + error->message;
      g_error_free(error);
      return std::unexpected(message);
    }
    bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    name_id = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           nullptr, nullptr, nullptr, nullptr);
    cancellable = g_cancellable_new();
    watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              on_watcher_appeared, on_watcher_vanished, this,
                                              nullptr);
    return {};
  }

  static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                                  gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable, on_registered, self);
  }
  static void on_registered(GObject* source, GAsyncResult* result, gpointer user_data) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (!cancelled) static_cast<Impl*>(user_data)->show_status_icon();
      return;
    }
    g_variant_unref(reply);
    auto* self = static_cast<Impl*>(user_data);
    self->registered = true;
    self->hide_status_icon();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    self->registered = false;
    self->show_status_icon();
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Answered first: the handlers may take a while (showing the window) and the host waits.
    if (g_strcmp0(method, "Activate") == 0) {
      self->click(MouseButton::left);
    } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
      self->click(MouseButton::middle);
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
      self->popup_menu();
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    const std::string_view property = name;
    const TrayIconSpec& spec = self->spec;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(spec.id.c_str());
    if (property == "Title") return g_variant_new_string(spec.tooltip.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconPixmap") return pixmap_of(self->pixbuf);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
      return empty_pixmaps();
    }
    if (property == "IconName") return g_variant_new_string(self->themed_icon.c_str());
    if (property == "IconThemePath" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName" ||
        property == "XAyatanaLabelGuide") {
      return g_variant_new_string("");
    }
    if (property == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), spec.tooltip.c_str(), "");
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(spec.menu_on_left_click);
    if (property == "Menu") return g_variant_new_object_path(std::string(kTrayMenuPath).c_str());
    if (property == "XAyatanaLabel") return g_variant_new_string(self->current_label().c_str());
    if (property == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  void emit_label(const std::string& text) {
    if (bus == nullptr || object_id == 0) return;
    // Signals may be emitted from any thread; GDBus serialises them on the connection.
    g_dbus_connection_emit_signal(bus, nullptr, std::string(kTrayItemPath).c_str(),
                                  kItemInterface, "XAyatanaNewLabel",
                                  g_variant_new("(ss)", text.c_str(), ""), nullptr);
  }

  // --- The fallback where no watcher runs -------------------------------------------------

  void show_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon == nullptr) {
      status_icon = themed_icon.empty()
                        ? gtk_status_icon_new_from_pixbuf(pixbuf)
                        : gtk_status_icon_new_from_icon_name(themed_icon.c_str());
      gtk_status_icon_set_tooltip_text(status_icon, status_tooltip().c_str());
      gtk_status_icon_set_title(status_icon, spec.tooltip.c_str());
      g_signal_connect(status_icon, "activate", G_CALLBACK(on_status_icon_activate), this);
      g_signal_connect(status_icon, "popup-menu", G_CALLBACK(on_status_icon_popup), this);
    }
    gtk_status_icon_set_visible(status_icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  void hide_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon != nullptr) gtk_status_icon_set_visible(status_icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // The old tray protocol shows no text beside the icon, so the tooltip carries the running
  // time: "Hourglade 1:05".
  std::string status_tooltip() const { return spec.tooltip + current_label(); }
  // Carries a title change to the fallback icon's tooltip on the event-loop thread; changes
  // that come before it runs are coalesced. The caller holds title_mutex.
  void post_status_tooltip_locked() {
    if (tooltip_source == 0) tooltip_source = g_idle_add(on_refresh_tooltip, this);
  }
  static gboolean on_refresh_tooltip(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->title_mutex);
      self->tooltip_source = 0;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (self->status_icon != nullptr) {
      gtk_status_icon_set_tooltip_text(self->status_icon, self->status_tooltip().c_str());
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return G_SOURCE_REMOVE;
  }

  static void on_status_icon_activate(GObject*, gpointer self) {
    static_cast<Impl*>(self)->click(MouseButton::left);
  }
  static void on_status_icon_popup(GObject*, guint, guint, gpointer self) {
    static_cast<Impl*>(self)->popup_menu();
  }
};

TrayBackend::TrayBackend() : impl_(std::make_unique<Impl>()) {}
TrayBackend::~TrayBackend() = default;

Status TrayBackend::create(TrayIconSpec spec) {
  if (impl_->created) return std::unexpected(Error("tray icon already exists"));
  auto pixbuf = decode_png(spec.png);
  if (!pixbuf) return std::unexpected(pixbuf.error());
  impl_->pixbuf = *pixbuf;
  impl_->spec = std::move(spec);
  impl_->themed_icon = themed_icon_or_empty(impl_->spec.icon_name);
  impl_->build_menus();
  if (auto exported = impl_->export_item(); !exported) return exported;
  impl_->created = true;
  return {};
}

bool TrayBackend::has(std::string_view id) const {
  return impl_->created && impl_->spec.id == id;
}

Status TrayBackend::set_title(std::string_view id, std::optional<std::string> title) {
  if (!has(id)) return std::unexpected("tray icon not found: " + std::string(id));
  std::string text = title.value_or("");
  // Recorded and emitted under one lock, so the signals leave in the order the labels were
  // set and the last signal always carries the current label.
  std::lock_guard lock(impl_->title_mutex);
  if (impl_->label == text) return {};
  impl_->label = text;
  impl_->emit_label(text);
  impl_->post_status_tooltip_locked();
  return {};
}

Status TrayBackend::set_note(std::string_view id, std::optional<std::string> note) {
  if (!has(id)) return std::unexpected("tray icon not found: " + std::string(id));
  std::lock_guard lock(impl_->title_mutex);
  impl_->note = note.value_or("");
  return {};
}

bool TrayBackend::registered_with_watcher() const { return impl_->registered; }

std::optional<std::string> TrayBackend::status_icon_tooltip() const {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = impl_->status_icon;
  if (icon == nullptr || !gtk_status_icon_get_visible(icon)) return std::nullopt;
  gchar* text = gtk_status_icon_get_tooltip_text(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::string tooltip = text != nullptr ? text : "";
  g_free(text);
  return tooltip;
}

}  // namespace hourglade::gtk
