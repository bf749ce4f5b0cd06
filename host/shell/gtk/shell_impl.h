// The GTK shell's state and the members its units define: the shell itself and its launches
// (gtk_shell.cpp), the process environment and toolkit start (toolkit_start.cpp), the window
// and its web view (main_window.cpp), the app's scheme (app_scheme.cpp), the page bridge and
// its commands (bridge.cpp), and the exit path (quit.cpp). Private to shell/gtk/.
//
// Thread-safety: event-loop thread unless a member says otherwise (see gtk_shell.h).
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/gtk/activation.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/tray_backend.h"
#include "shell/quit_drain.h"
#include "shell/serial_queue.h"
#include "shell/window_fit.h"

namespace hourglade::gtk {

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GtkShell::Impl {
  using json = nlohmann::json;

  GtkShell& shell;
  GtkShellOptions options;
  ShellCallbacks callbacks;

  std::thread::id loop_thread;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* placeholder = nullptr;  // over the web view until the page has painted
  std::atomic<bool> window_built{false};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> window_hidden{true};  // follows the window's "show" and "hide"
  bool setup_done = false;
  bool automation = false;  // started by the test driver, in a build that allows it
  bool host_gl_off = false;  // see host_graphics.h
  int exit_status = 0;
  QuitDrain quit;  // when the exit may go ahead (quit.cpp)
  guint logout_inhibit = 0;  // held while the stop on quit runs at the session's end

  // Page event listeners: id -> event name. Event-loop thread.
  std::map<std::int64_t, std::string> listeners;
  std::int64_t next_listener_id = 1;

  // Deep links of the most recent launch, as the page reads them. Event-loop thread.
  std::optional<std::vector<std::string>> current_deep_links;

  // The newest activation token and input event time, until the window is next presented
  // (activation.h). Event-loop thread.
  Activation pending_activation;

  // Spawned tasks; a finished one is joined and dropped on the next spawn, so a long run keeps
  // only the threads that still work.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mutex;
  std::vector<Task> tasks;

  // Posted work holds a weak reference: once the shell is gone, queued work does nothing.
  std::shared_ptr<void> alive = std::make_shared<int>(0);

  TrayBackend tray;

  Impl(GtkShell& owner, GtkShellOptions opts, ShellCallbacks cbs)
      : shell(owner), options(std::move(opts)), callbacks(std::move(cbs)) {}

  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread; }

  // --- Start-up of the process and the toolkit (toolkit_start.cpp) -------------------------

  void start_toolkit(int& argc, char**& argv);

  // --- Launches and the tray's actions (gtk_shell.cpp) ----------------------------------

  void first_launch();
  static void on_activate(GApplication*, gpointer data);
  static void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data);
  void export_tray_actions(const TrayIconSpec& spec);

  // --- The window and its web view (main_window.cpp) ------------------------------------

  void build();
  void build_window();
  struct FirstFit {
    Extent size;
    Extent minimum;
  };
  FirstFit first_fit(const WindowOptions& opts);
  void set_window_icon();
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  void hand_over_when_painted(WebKitWebView* web_view);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);

  // --- The app's scheme (app_scheme.cpp) ------------------------------------------------

  void register_app_scheme();
  static void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  void serve(WebKitURISchemeRequest* request);

  // --- The bridge and the page's commands (bridge.cpp) ----------------------------------

  struct PendingReply;
  struct PageCall;

  void install_bridge(WebKitUserContentManager* content);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static Result<PageCall> read_page_call(JSCValue* message,
                                         const std::string& window_label);
  bool may_wait_on_system(const std::string& command) const;
  Result<json> guarded_page_call(const PageCall& call);
  void queue_host_command(PageCall call, std::shared_ptr<PendingReply> pending);
  Result<json> facility_call(std::string_view operation, const json& args);
  static GAppLaunchContext* launch_context_for_children();
  Result<json> open_url(const std::string& url);
  void deliver_event(const std::string& event, const std::string& payload_text);
  bool showing_app_origin() const;
  static bool same_origin(std::string_view uri, std::string_view origin);
  // Calls `taken` on the event loop once every call the page sent before now has reached the
  // bridge; never when the shell is gone first.
  void take_page_calls(std::function<void()> taken);

  // Host commands may wait on the system for long (a locked keyring asks for its password), so
  // they run one at a time, in the order called, on a worker task; the answer goes back to the
  // page from the event loop. The window, the tray and quit keep working meanwhile, and the
  // exit waits a little for the commands already called (quit.cpp).
  SerialQueue host_commands{
      [this](SerialQueue::Worker worker) { shell.spawn(std::move(worker)); }};

  // --- The exit path (quit.cpp) ---------------------------------------------------------

  // Makes the session's end and SIGINT, SIGTERM and SIGHUP exit requests; the signal sources,
  // for run() to remove once the loop has ended.
  std::vector<guint> connect_exit_requests();
  void exit_request(int status, ExitOrigin origin);
  void exit_now(int status);
  void begin_commands_bound();
  void exit_when_ready();
  static void on_session_end(gpointer data);
  static void on_shutdown(GApplication*, gpointer data);
  static gboolean on_exit_signal(gpointer data);
};

}  // namespace hourglade::gtk
