// The tray icon on Linux.
//
// Where a StatusNotifierWatcher runs on the session bus (KDE, GNOME with the AppIndicator
// extension, most panels) the icon is a StatusNotifierItem exported over GDBus: ItemIsMenu is
// false, so Activate is the left click (on_click with left/up) and the exported menu (a
// DbusmenuServer) opens on the secondary click. The title text travels as XAyatanaLabel with
// the XAyatanaNewLabel signal; Title and ToolTip carry the tooltip; IconName names the
// symbolic icon when the icon theme has it (the panel recolours it), IconPixmap is the PNG.
// Where no watcher exists the icon is a GtkStatusIcon (activate = left click, popup-menu =
// right click) whose tooltip carries the title text; if a watcher appears later the item
// registers with it.
//
// Ownership: the GtkShell owns one TrayBackend and forwards create_tray, has_tray and
// set_tray_title to it.
//
// Thread-safety: create() runs on the event-loop thread (the default main context); has() and
// set_title() may be called from any thread: set_title records the title and carries the change
// to the event-loop thread without waiting. The spec's handlers run on the event-loop thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace hourglade::gtk {

// Where the item lives on the bus; tests read these to find it. The item owns the bus name
// "org.kde.StatusNotifierItem-<pid>-1" and registers that name with the watcher.
inline constexpr std::string_view kTrayItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kTrayMenuPath = "/StatusNotifierItem/Menu";

class TrayBackend {
 public:
  // Exports on the process's session bus connection (the one DbusmenuServer uses too).
  TrayBackend();
  ~TrayBackend();
  TrayBackend(const TrayBackend&) = delete;
  TrayBackend& operator=(const TrayBackend&) = delete;

  // Builds the one tray icon from the spec: decodes the PNG (a bad PNG fails), builds the menu,
  // exports the item and registers it. A second create() fails ("tray icon already exists").
  Status create(TrayIconSpec spec);
  // True when create() succeeded with this id. Any thread.
  bool has(std::string_view id) const;
  // Sets the text beside the icon; none clears it. Fails for an unknown id. Any thread.
  Status set_title(std::string_view id, std::optional<std::string> title);
  // Sets the tooltip's extra line below the running time; none clears it. Fails for an unknown
  // id. Any thread.
  Status set_note(std::string_view id, std::optional<std::string> note);

  // For tests and diagnostics: whether the item is registered with a watcher right now (false
  // while the GtkStatusIcon stands in). Event-loop thread.
  bool registered_with_watcher() const;
  // For tests: the fallback icon's tooltip while it stands in, else none. Event-loop thread.
  std::optional<std::string> status_icon_tooltip() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hourglade::gtk
