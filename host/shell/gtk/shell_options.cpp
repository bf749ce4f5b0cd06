/*
 * Gathers the shell's options: the app config, the embedded assets by address, the window icon
 * and, where the build defines one, a tray icon folder.
 */
#include "shell/gtk/gtk_shell.h"

namespace hourglade {
extern const std::span<const std::uint8_t> kWindowIconPng;  // generated from icons/32x32.png
}

namespace hourglade::gtk {

GtkShellOptions build_shell_options() {
  return GtkShellOptions{
      .config = build_app_config(),
      .assets = &embedded_assets(),
      .window_icon_png = kWindowIconPng,
#ifdef HOURGLADE_BUILD_ICONS_DIR
      .tray_icon_folder = HOURGLADE_BUILD_ICONS_DIR,
#endif
  };
}

}  // namespace hourglade::gtk
