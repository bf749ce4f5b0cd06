// The Linux desktop shell: GtkApplication (single instance on the session bus, deep links
// through G_APPLICATION_HANDLES_OPEN), one GtkWindow with a WebKitWebView serving the page
// under the app's own scheme, the page bridge, the tray, the exit-request path and the task
// executor.
//
// Thread-safety: the Shell operations may be called from any thread; window, tray and page work
// is carried to the event-loop thread (the thread that called run()) without waiting. run() and
// the accessors marked "event-loop thread" must be called on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets.h"
#include "config.h"
#include "shell/shell.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace hourglade::gtk {

struct GtkShellOptions {
  AppConfig config;
  const AssetTable* assets = nullptr;           // the page (release); not used in development
  std::span<const std::uint8_t> window_icon_png;  // empty: no icon
  // A folder holding the tray's symbolic icon for when the icon theme lacks it (the build's
  // icons, for an app that runs uninstalled); empty for none.
  std::string tray_icon_folder;
};

class GtkShell final : public Shell {
 public:
  GtkShell(GtkShellOptions options, ShellCallbacks callbacks);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the application on the calling thread. In the first instance it builds the window,
  // calls setup and runs the event loop until an exit request passes; the result is that exit's
  // status. A second launch hands its deep links to the first instance and returns 0 at once.
  // "--action=NAME" (a desktop action of the launcher) activates the application action NAME
  // in the running instance and returns 0; with no instance running the app starts as usual.
  int run(int argc, char** argv);

  bool has_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  bool window_hidden(std::string_view label) override;
  Status minimize_window(std::string_view label) override;

  Status create_tray(TrayIconSpec spec) override;
  bool has_tray(std::string_view id) override;
  Status set_tray_title(std::string_view id, std::optional<std::string> title) override;
  Status set_tray_note(std::string_view id, std::optional<std::string> note) override;
  bool tray_shown(std::string_view id) override;
  Status set_tray_item_checked(std::string_view id, std::string_view item_id,
                               bool checked) override;

  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool page_listens(std::string_view event) override;
  Status send_notification(const DesktopNotification& notification) override;
  void withdraw_notification(std::string_view id) override;
  void request_exit(int status) override;
  using Shell::spawn;
  void spawn(std::function<void(std::stop_token)> task) override;

  // Runs fn on the event-loop thread: at once when called there, else queued. Work still queued
  // when the shell is destroyed never runs.
  void post(std::function<void()> fn);
  // Asks every spawned task to stop and waits for them, including tasks they spawn meanwhile.
  void join_tasks();

  // Event-loop thread: the main window and its web view (null before they are built).
  GtkWindow* main_window();
  WebKitWebView* web_view();

  // Handles one page call as the bridge's relay delivers it; event-loop thread. Returns the
  // JSON result or the error message for the caller. Public so that tests can drive the grant
  // without a page.
  Result<nlohmann::json> handle_page_call(const Caller& caller, std::string_view command,
                                          const nlohmann::json& args);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The shell options of this build: the compiled-in configuration, page assets and icon.
GtkShellOptions build_shell_options();

}  // namespace hourglade::gtk
