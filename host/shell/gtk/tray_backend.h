// The tray icon on Linux.
//
// Where a StatusNotifierWatcher runs on the session bus (KDE, GNOME with the AppIndicator
// extension, most panels) the icon is a StatusNotifierItem exported over GDBus: ItemIsMenu is
// false, so Activate is the left click (on_click with left/up) and the exported menu (a
// DbusmenuServer) opens on the secondary click. The title text travels as XAyatanaLabel with
// the XAyatanaNewLabel signal (GNOME's extension draws it beside the icon; MATE's notification
// area draws it in place of the icon, so in a MATE session the item offers no label at all);
// ToolTip's title is the
// tooltip followed by the running time ("Hourglade 1:05") and its text the note (NewToolTip),
// so hosts that draw no label show the time on hover, those that show only the tooltip's
// title (LXQt) too. IconName names the symbolic icon when the desktop's
// icon theme has it (the app is installed: the panel recolours it); an app that runs
// uninstalled names none and sets no IconThemePath, since hosts read a name from that path
// each their own way (Cinnamon's applet takes any name with "symbolic" in it for a themed
// one and draws nothing), and every host draws IconPixmap: the glyph
// with a light outline (tray_glyph.h) at the sizes panels draw, up to 44 pixels for a
// 22-pixel panel at a scale of 2. The panel hands
// an activation token with ProvideXdgActivationToken before Activate; it goes to the
// activation-token handler, so that the window may come forward on Wayland.
//
// The item registers with the watcher by its object path, not by a bus name: watchers then
// know it by the connection's unique name and that path, and follow the connection itself.
// (GNOME's extension, given a well-known name, also watches that name and clears the item's
// Id and Menu when the watch reports, which raced with its first reading of them and lost the
// icon after a restart of the panel.) Every time the watcher's name gets an owner the item
// registers again.
//
// Where no watcher exists on X11 the icon is a GtkStatusIcon (activate = left click,
// popup-menu = right click) whose tooltip carries the title text and the note; if a watcher
// appears later the item registers with it. On Wayland no legacy tray exists, so no
// GtkStatusIcon is made there. shown() says whether any host shows the icon right now. The
// link to the watcher and its hosts (tray_host.h) and the legacy icon (tray_status_icon.h) are
// units of their own.
//
// Ownership: the GtkShell owns one TrayBackend and forwards create_tray, has_tray and
// set_tray_title to it.
//
// Thread-safety: create() runs on the event-loop thread (the default main context); has(),
// shown(), set_title() and set_note() may be called from any thread: set_title records the title and carries the change
// to the event-loop thread without waiting. The spec's handlers run on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace hourglade::gtk {

// Where the item lives on the bus; tests read these to find it. The item owns the bus name
// "org.kde.StatusNotifierItem-<pid>-1" and registers its object path with the watcher.
inline constexpr std::string_view kTrayItemPath = "/com/hourglade/desktop/StatusNotifierItem";
inline constexpr std::string_view kTrayMenuPath = "/com/hourglade/desktop/StatusNotifierItem/Menu";

class TrayBackend {
 public:
  // Exports on the process's session bus connection (the one DbusmenuServer uses too).
  TrayBackend();
  ~TrayBackend();
  TrayBackend(const TrayBackend&) = delete;
  TrayBackend& operator=(const TrayBackend&) = delete;

  // Builds the one tray icon from the spec: decodes the PNG (a bad PNG fails), builds the menu,
  // exports the item and registers it. A second create() fails ("tray icon already exists").
  // icon_folder: a folder holding the spec's icon when the icon theme lacks it (the build's
  // icons, for an app that runs uninstalled); empty for none.
  Status create(TrayIconSpec spec, std::string icon_folder = {});
  // Where the activation tokens that panels hand over go (event-loop thread). Set before
  // create().
  void on_activation_token(std::function<void(std::string token)> handler);
  // Where the time of a menu event's input goes (the host's click on the entry; event-loop
  // thread): given just before the menu's handler runs for the event, and 0 (none) just after.
  // Set before create().
  void on_activation_time(std::function<void(std::uint32_t time)> handler);
  // True when create() succeeded with this id. Any thread.
  bool has(std::string_view id) const;
  // Sets the text beside the icon; none clears it. Fails for an unknown id. Any thread.
  Status set_title(std::string_view id, std::optional<std::string> title);
  // Sets the tooltip's text below its title; none clears it. Fails for an unknown
  // id. Any thread.
  Status set_note(std::string_view id, std::optional<std::string> note);

  // Ticks or clears a check item of the menu. Fails for an unknown id. Event-loop thread.
  Status set_item_checked(std::string_view id, std::string_view item_id, bool checked);

  // Whether a host shows the icon now: a watcher holds the item and a host is registered with
  // it, or the legacy icon is embedded in a tray. Any thread.
  bool shown() const;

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
