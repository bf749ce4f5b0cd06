/*
 * Wraps a GtkStatusIcon that show() creates on first use and hide() merely makes invisible, so
 * later calls reuse the same object and its signal connections. GTK's signals arrive at static
 * functions that get the wrapper as user data and pass clicks on to the handlers. The embedded_
 * flag mirrors GTK's state so that other threads can read it without calling GTK.
 */
#include "shell/gtk/tray_status_icon.h"

#include <utility>

#include "shell/gtk/display_kind.h"

// GtkStatusIcon is deprecated in GTK 3, and still the only way into an X11 system tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace hourglade::gtk {

LegacyTrayIcon::LegacyTrayIcon(Look look, Handlers handlers)
    : look_(std::move(look)), handlers_(std::move(handlers)) {}

LegacyTrayIcon::~LegacyTrayIcon() {
  if (icon_ == nullptr) return;
  // The connections hold a raw pointer to this object, so they go before the reference, in case
  // something else still keeps the icon alive.
  g_signal_handlers_disconnect_by_data(icon_, this);
  g_object_unref(icon_);
}

void LegacyTrayIcon::show(const std::string& tooltip) {
  // Only an X11 display has the legacy tray that a GtkStatusIcon docks into.
  if (!default_display_is_x11()) return;
  if (icon_ == nullptr) {
    icon_ = look_.icon_name.empty() ? gtk_status_icon_new_from_pixbuf(look_.image)
                                    : gtk_status_icon_new_from_icon_name(look_.icon_name.c_str());
    gtk_status_icon_set_title(icon_, look_.title.c_str());
    g_signal_connect(icon_, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
  }
  gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
  gtk_status_icon_set_visible(icon_, TRUE);
  // Docking can finish after this call; notify::embedded then corrects the flag.
  embedded_ = gtk_status_icon_is_embedded(icon_);
}

void LegacyTrayIcon::hide() {
  if (icon_ != nullptr) gtk_status_icon_set_visible(icon_, FALSE);
  embedded_ = false;
}

void LegacyTrayIcon::set_tooltip(const std::string& tooltip) {
  if (icon_ != nullptr) gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
}

std::optional<std::string> LegacyTrayIcon::tooltip() const {
  if (icon_ == nullptr || !gtk_status_icon_get_visible(icon_)) return std::nullopt;
  gchar* text = gtk_status_icon_get_tooltip_text(icon_);
  // A shown icon without a tooltip gives an empty string, not nullopt; GTK returns a copy, freed
  // here.
  std::string tooltip = text != nullptr ? text : "";
  g_free(text);
  return tooltip;
}

void LegacyTrayIcon::on_activate(GtkStatusIcon*, gpointer data) {
  auto* self = static_cast<LegacyTrayIcon*>(data);
  if (self->handlers_.activate) self->handlers_.activate();
}

void LegacyTrayIcon::on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* self = static_cast<LegacyTrayIcon*>(data);
  if (self->handlers_.popup_menu) self->handlers_.popup_menu();
}

void LegacyTrayIcon::on_embedded(GObject* object, GParamSpec*, gpointer data) {
  auto* icon = GTK_STATUS_ICON(object);
  // Visibility counts too: an icon that is hidden but still reported as embedded gives false.
  static_cast<LegacyTrayIcon*>(data)->embedded_ =
      gtk_status_icon_get_visible(icon) && gtk_status_icon_is_embedded(icon);
}

}  // namespace hourglade::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
