// The legacy tray icon: a GtkStatusIcon docked in an X11 system tray, which stands in for the
// StatusNotifierItem where no watcher holds it (activate = left click, popup-menu = right
// click). On Wayland no legacy tray exists, so no icon is ever made there.
//
// Thread-safety: event-loop thread (the default main context), except embedded().
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace hourglade::gtk {

class LegacyTrayIcon {
 public:
  struct Handlers {
    std::function<void()> activate;
    std::function<void()> popup_menu;
  };
  // What the icon shows: the themed icon's name, or the image where there is no name.
  struct Look {
    std::string icon_name;
    GdkPixbuf* image = nullptr;  // not owned; outlives the icon
    std::string title;
  };

  LegacyTrayIcon(Look look, Handlers handlers);
  ~LegacyTrayIcon();
  LegacyTrayIcon(const LegacyTrayIcon&) = delete;
  LegacyTrayIcon& operator=(const LegacyTrayIcon&) = delete;

  // Shows the icon with this tooltip, making it on first use; nothing where no legacy tray can
  // exist.
  void show(const std::string& tooltip);
  void hide();
  // The tooltip of the icon, shown or not.
  void set_tooltip(const std::string& tooltip);
  // Whether the icon is shown and embedded in a tray now. Any thread.
  bool embedded() const { return embedded_; }
  // The tooltip while the icon is shown, else none.
  std::optional<std::string> tooltip() const;

 private:
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  static void on_activate(GtkStatusIcon*, gpointer self);
  static void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer self);
  G_GNUC_END_IGNORE_DEPRECATIONS
  static void on_embedded(GObject* icon, GParamSpec*, gpointer self);

  Look look_;
  Handlers handlers_;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon_ = nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::atomic<bool> embedded_{false};
};

}  // namespace hourglade::gtk
