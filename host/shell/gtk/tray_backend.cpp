#include "shell/gtk/tray_backend.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <utility>
#include <mutex>
#include <vector>

#include "shell/gtk/tray_host.h"
#include "shell/gtk/tray_status_icon.h"
#include "shell/tray_glyph.h"

namespace hourglade::gtk {

namespace {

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
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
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

// The outline around the glyph in the pixmap, in pixels of the 44-pixel image: about one and
// a half at a panel's usual 22. The glyph's edges fade over about three pixels, so a smaller
// radius leaves the outline itself faint.
constexpr int kOutlineRadius = 3;

// The sizes of the pixmap offered: the icon sizes panels draw at (16 to 32 pixels), and the
// 44-pixel original for a 22-pixel panel at a scale of 2. Hosts take the nearest size, or
// the largest and scale it to their own; none of them then scales a small image up.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 44};

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The decoded image as plain RGBA rows.
RgbaImage rgba_of(GdkPixbuf* pixbuf) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                      : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  RgbaImage image{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.pixels.insert(image.pixels.end(), row, row + image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

// The RGBA image as a pixbuf that shares its pixels; the image must outlive it.
GdkPixbuf* pixbuf_over(const RgbaImage& image) {
  return gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                  image.height, image.width * 4, nullptr, nullptr);
}

// One entry of IconPixmap: ARGB32 pixels in network byte order. Floating.
GVariant* pixmap_entry(const RgbaImage& image) {
  std::vector<guchar> argb;
  argb.reserve(image.pixels.size());
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const std::uint8_t* p = &image.pixels[i];
    argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
  }
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guchar));
  return g_variant_new("(ii@ay)", image.width, image.height, bytes);
}

// The outlined glyph as the item's IconPixmap, at each of the offered sizes no larger than the
// glyph itself (scaled down from it). Not floating.
GVariant* pixmaps_of(const RgbaImage& outlined) {
  std::vector<GVariant*> entries;
  GdkPixbuf* full = pixbuf_over(outlined);
  for (int size : kPixmapSizes) {
    if (size > outlined.width || size > outlined.height) continue;
    if (size == outlined.width && size == outlined.height) {
      entries.push_back(pixmap_entry(outlined));
      continue;
    }
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER);
    entries.push_back(pixmap_entry(rgba_of(scaled)));
    g_object_unref(scaled);
  }
  g_object_unref(full);
  return g_variant_ref_sink(
      g_variant_new_array(G_VARIANT_TYPE("(iiay)"), entries.data(), entries.size()));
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

bool theme_has_icon(const std::string& name) {
  if (name.empty()) return false;
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), name.c_str(), 16,
                                                 static_cast<GtkIconLookupFlags>(0));
  if (info == nullptr) return false;
  g_object_unref(info);
  return true;
}

// The icon's themed name for the legacy icon: its name when the icon theme finds it (installed
// in a theme, or unthemed in one of the theme's search folders), or when the given folder
// holds it as an SVG, which is then added to this app's theme (the build's icons, for an app
// that runs uninstalled); "" when neither has it.
std::string legacy_icon_name(const std::string& name, const std::string& folder) {
  if (name.empty()) return {};
  if (theme_has_icon(name)) return name;
  if (folder.empty()) return {};
  const std::string file = folder + "/" + name + ".svg";
  if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) return {};
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
  return name;
}

}  // namespace

struct TrayBackend::Impl {
  std::atomic<bool> created{false};
  TrayIconSpec spec;  // fixed after create()

  mutable std::mutex title_mutex;
  std::string label;  // the title text; "" for none
  // Whether the item offers its label (XAyatanaLabel): not where the tray would draw it in
  // place of the icon (tray_glyph.h); there the running time is in the tooltip alone. Fixed
  // at create().
  bool offers_label = true;
  std::string note;   // the tooltip's extra line; "" for none
  guint tooltip_source = 0;  // a pending refresh of the fallback icon's tooltip

  // IconName: the requested icon when the desktop's icon theme has it (the app is installed),
  // for hosts to draw and recolour; "" otherwise, and hosts draw the pixmaps. An uninstalled
  // app's icon is not named with IconThemePath: hosts read such a name each their own way
  // (Cinnamon's applet takes any name with "symbolic" in it for one of its theme's and draws
  // nothing), while every host draws the pixmaps.
  std::string icon_name;
  std::string legacy_icon_name;  // the legacy icon's, which may come from the build's icons
  GVariant* pixmaps = nullptr;  // IconPixmap: the outlined glyph at several sizes
  std::function<void(std::string)> on_token;
  std::function<void(std::uint32_t)> on_time;

  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint name_id = 0;
  std::string bus_name;
  // The registration with the watcher and its host; made once the item is exported.
  std::unique_ptr<TrayWatcherLink> watcher;

  GdkPixbuf* pixbuf = nullptr;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  GtkWidget* gtk_menu = nullptr;
  // The menu's check items by id, as exported and in the fallback menu (the menus own them).
  std::map<std::string, std::pair<DbusmenuMenuitem*, GtkWidget*>, std::less<>> check_items;
  // The stand-in where no watcher holds the item; made with the item.
  std::unique_ptr<LegacyTrayIcon> status_icon;

  ~Impl() {
    if (tooltip_source != 0) g_source_remove(tooltip_source);
    watcher.reset();
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    if (name_id != 0) g_bus_unown_name(name_id);
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (menu_root != nullptr) g_object_unref(menu_root);
    status_icon.reset();
    if (gtk_menu != nullptr) gtk_widget_destroy(gtk_menu);
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }

  std::string current_label() const {
    std::lock_guard lock(title_mutex);
    return label;
  }

  // The tooltip changed: hosts of the item re-read it, and the legacy icon's follows. The
  // caller holds title_mutex.
  void tooltip_changed_locked() {
    emit_item_signal("NewToolTip", nullptr);
    post_status_tooltip_locked();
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

        if (item.check) {
          dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                         DBUSMENU_MENUITEM_TOGGLE_CHECK);
          set_toggle_state(exported, item.checked);
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          check_items[item.id] = {exported, widget};
        } else {
          widget = gtk_menu_item_new_with_label(item.text.c_str());
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_gtk_item_activated), this);
      }
      dbusmenu_menuitem_child_append(menu_root, exported);
      g_object_unref(exported);
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
    }
    gtk_widget_show_all(gtk_menu);
    g_signal_connect(menu_root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(on_exported_menu_shown), this);
    g_signal_connect(gtk_menu, "show", G_CALLBACK(on_gtk_menu_shown), this);
    menu_server = dbusmenu_server_new(std::string(kTrayMenuPath).c_str());
    dbusmenu_server_set_root(menu_server, menu_root);
  }

  static void set_toggle_state(DbusmenuMenuitem* item, bool checked) {
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  // Event-loop thread. The fallback's item changes without activating (GTK activates a check
  // item whose state it is told to change).
  void set_checked(std::string_view id, bool checked) {
    const auto it = check_items.find(id);
    if (it == check_items.end()) return;
    set_toggle_state(it->second.first, checked);
    GtkWidget* widget = it->second.second;
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_gtk_item_activated),
                                    this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_gtk_item_activated),
                                      this);
  }
  void menu_shown() {
    if (spec.on_menu_shown) spec.on_menu_shown();
  }
  static gboolean on_exported_menu_shown(DbusmenuMenuitem*, gpointer self) {
    static_cast<Impl*>(self)->menu_shown();
    return FALSE;  // the layout itself does not change
  }
  static void on_gtk_menu_shown(GtkWidget*, gpointer self) {
    static_cast<Impl*>(self)->menu_shown();
  }

  // The host's click time comes with the event; "Open" presents the window with it while its
  // handler runs. It is withdrawn after, so that a later present by another way (which
  // tells no time) is not made with this older one.
  static void on_exported_item_activated(DbusmenuMenuitem* item, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id == nullptr) return;
    const bool timed = time != 0 && self->on_time;
    if (timed) self->on_time(time);
    self->menu_event(id);
    if (timed) self->on_time(0);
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
    watcher = std::make_unique<TrayWatcherLink>(
        bus, std::string(kTrayItemPath),
        TrayWatcherLink::Handlers{[this] { hide_status_icon(); }, [this] { show_status_icon(); }});
    return {};
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    std::string token;
    if (g_strcmp0(method, "ProvideXdgActivationToken") == 0) {
      const gchar* text = nullptr;
      g_variant_get(parameters, "(&s)", &text);
      token = text != nullptr ? text : "";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Answered first: the handlers may take a while (showing the window) and the host waits.
    if (g_strcmp0(method, "ProvideXdgActivationToken") == 0) {
      if (self->on_token && !token.empty()) self->on_token(std::move(token));
    } else if (g_strcmp0(method, "Activate") == 0) {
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
    if (property == "IconPixmap") return g_variant_ref(self->pixmaps);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
      return empty_pixmaps();
    }
    if (property == "IconName") return g_variant_new_string(self->icon_name.c_str());
    if (property == "IconThemePath" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName" ||
        property == "XAyatanaLabelGuide") {
      return g_variant_new_string("");
    }
    if (property == "ToolTip") return self->tooltip();
    if (property == "ItemIsMenu") return g_variant_new_boolean(spec.menu_on_left_click);
    if (property == "Menu") return g_variant_new_object_path(std::string(kTrayMenuPath).c_str());
    if (property == "XAyatanaLabel" && self->offers_label) {
      return g_variant_new_string(self->current_label().c_str());
    }
    if (property == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  // ToolTip: no icon name, no image, the title with the running time, the note below.
  GVariant* tooltip() const {
    const TrayTooltip tip = current_tooltip();
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tip.title.c_str(),
                         tip.text.c_str());
  }
  TrayTooltip current_tooltip() const {
    std::lock_guard lock(title_mutex);
    return tray_tooltip(spec.tooltip, label, note);
  }

  // Signals may be emitted from any thread; GDBus serialises them on the connection.
  void emit_item_signal(const char* name, GVariant* parameters) {
    if (bus == nullptr || object_id == 0) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, std::string(kTrayItemPath).c_str(),
                                  kItemInterface, name, parameters, nullptr);
  }
  void emit_label(const std::string& text) {
    if (!offers_label) return;
    emit_item_signal("XAyatanaNewLabel", g_variant_new("(ss)", text.c_str(), ""));
  }

  // --- The fallback where no watcher runs -------------------------------------------------

  void show_status_icon() { status_icon->show(status_tooltip()); }
  void hide_status_icon() { status_icon->hide(); }
  // The old tray protocol shows no text beside the icon, so the tooltip carries the running
  // time after the title ("Hourglade 1:05") and the note on a line of its own.
  std::string status_tooltip() const {
    const TrayTooltip tip = current_tooltip();
    return tip.title + (tip.text.empty() ? "" : "\n" + tip.text);
  }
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
    self->status_icon->set_tooltip(self->status_tooltip());
    return G_SOURCE_REMOVE;
  }
};

TrayBackend::TrayBackend() : impl_(std::make_unique<Impl>()) {}
TrayBackend::~TrayBackend() = default;

Status TrayBackend::create(TrayIconSpec spec, std::string icon_folder) {
  if (impl_->created) return std::unexpected(Error("tray icon already exists"));
  auto pixbuf = decode_png(spec.png);
  if (!pixbuf) return std::unexpected(pixbuf.error());
  impl_->pixbuf = *pixbuf;
  impl_->pixmaps = pixmaps_of(outlined_glyph(rgba_of(impl_->pixbuf), kOutlineRadius));
  impl_->spec = std::move(spec);
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  impl_->offers_label = !label_replaces_icon(desktops != nullptr ? desktops : "");
  // Asked before the legacy icon adds the build's icons to this app's theme.
  if (theme_has_icon(impl_->spec.icon_name)) impl_->icon_name = impl_->spec.icon_name;
  impl_->legacy_icon_name = legacy_icon_name(impl_->spec.icon_name, icon_folder);
  impl_->build_menus();
  Impl* impl = impl_.get();
  impl->status_icon = std::make_unique<LegacyTrayIcon>(
      LegacyTrayIcon::Look{impl->legacy_icon_name, impl->pixbuf, impl->spec.tooltip},
      LegacyTrayIcon::Handlers{[impl] { impl->click(MouseButton::left); },
                               [impl] { impl->popup_menu(); }});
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
  impl_->tooltip_changed_locked();
  return {};
}

Status TrayBackend::set_note(std::string_view id, std::optional<std::string> note) {
  if (!has(id)) return std::unexpected("tray icon not found: " + std::string(id));
  std::string text = note.value_or("");
  std::lock_guard lock(impl_->title_mutex);
  if (impl_->note == text) return {};
  impl_->note = std::move(text);
  impl_->tooltip_changed_locked();
  return {};
}

Status TrayBackend::set_item_checked(std::string_view id, std::string_view item_id,
                                     bool checked) {
  if (!has(id)) return std::unexpected("tray icon not found: " + std::string(id));
  impl_->set_checked(item_id, checked);
  return {};
}

void TrayBackend::on_activation_token(std::function<void(std::string)> handler) {
  impl_->on_token = std::move(handler);
}

void TrayBackend::on_activation_time(std::function<void(std::uint32_t)> handler) {
  impl_->on_time = std::move(handler);
}

bool TrayBackend::shown() const {
  const Impl& impl = *impl_;
  return (impl.watcher != nullptr && impl.watcher->has_host()) ||
         (impl.status_icon != nullptr && impl.status_icon->embedded());
}

bool TrayBackend::registered_with_watcher() const {
  return impl_->watcher != nullptr && impl_->watcher->registered();
}

std::optional<std::string> TrayBackend::status_icon_tooltip() const {
  if (impl_->status_icon == nullptr) return std::nullopt;
  return impl_->status_icon->tooltip();
}

}  // namespace hourglade::gtk
