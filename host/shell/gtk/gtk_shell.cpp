#include "shell/gtk/gtk_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/activation.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/bridge_scripts.h"
#include "shell/gtk/display_kind.h"
#include "shell/gtk/host_graphics.h"
#include "shell/gtk/local_ca.h"
#include "shell/gtk/start_placeholder.h"
#include "shell/gtk/start_trace.h"
#include "shell/gtk/tray_backend.h"
#include "shell/process_environment.h"
#include "shell/serial_queue.h"
#include "shell/window_fit.h"

namespace hourglade::gtk {

using nlohmann::json;

namespace {

constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Start-up leaves freed memory in the heap (parsed themes, the page's first resources), and
// glibc keeps it; it goes back to the system once the page is up and whenever the window is
// closed to the tray (about 3.5 MiB).
gboolean release_free_heap(gpointer) {
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

// Where a WebKit process still measures its own memory, it does so every 30 s by default,
// walking its page tables (smaps). Every 5 minutes is plenty for one small page that sits
// hidden all day.
constexpr double kMemoryCheckSeconds = 300.0;

// The web context: WebKit's memory checks spaced out, and on X11 without an EGL display in the
// host (host_graphics.h).
WebKitWebContext* new_web_context(bool host_gl_off) {
  std::optional<ScopedEnvironmentVariable> no_egl;
  if (host_gl_off) no_egl.emplace(kEglVendorsVariable, kNoEglVendors);
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

// How long the exit waits at most for the host commands already called (a refresh token still
// on its way into the keyring), counted from the first exit request: the stop on quit runs in
// the same time, so the two waits overlap instead of adding up, and a keyring that never
// answers keeps the app from ending for no longer than this.
constexpr std::chrono::milliseconds kQuitCommandsBound{2'000};

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

Error window_not_found(std::string_view label) {
  return "window not found: " + std::string(label);
}

// Event names as the page may use them: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "--action=NAME" out of the arguments: the launcher's desktop action to run in the running
// instance.
std::optional<std::string> take_action_flag(int& argc, char** argv) {
  constexpr std::string_view kFlag = "--action=";
  std::optional<std::string> action;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (i > 0 && arg.starts_with(kFlag)) {
      action = std::string(arg.substr(kFlag.size()));
      continue;
    }
    if (i > 0 && arg == kFlag.substr(0, kFlag.size() - 1) && i + 1 < argc) {  // "--action NAME"
      action = std::string(argv[++i]);
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  if (argv[argc] != nullptr) argv[argc] = nullptr;
  return action;
}

// The work area of the monitor a new window opens on (the primary one, else the first), with
// room kept for a panel where the display does not tell the panels (Wayland); an empty extent
// when the display has no monitor.
Extent work_area_for_new_window(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return usable_work_area({area.width, area.height}, !default_display_is_wayland());
}

Error invalid_args(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: expected " + std::string(expected);
}

}  // namespace

struct GtkShell::Impl {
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
  bool setup_done = false;
  bool automation = false;  // started by the test driver, in a build that allows it
  bool host_gl_off = false;  // see host_graphics.h
  int exit_status = 0;
  std::optional<std::chrono::steady_clock::time_point> quit_started;  // the first exit request
  guint logout_inhibit = 0;  // held while the stop on quit runs at the session's end

  // Page event listeners: id -> event name. Event-loop thread.
  std::map<std::int64_t, std::string> listeners;
  std::int64_t next_listener_id = 1;

  // Deep links of the most recent launch, as the page reads them. Event-loop thread.
  std::optional<std::vector<std::string>> current_deep_links;

  // The newest activation token, until the window is next presented (activation.h).
  // Event-loop thread.
  std::optional<std::string> pending_token;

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

  // --- Building the window --------------------------------------------------------------

  void build() {
    g_application_hold(G_APPLICATION(app));  // the app lives on with its window hidden
    trace_start_phase("activated");
    context = new_web_context(host_gl_off);
    if (!options.config.development) register_app_scheme();
    if (options.config.trust_local_ca) {
      allow_local_ca_for_loopback(context, options.config.api_origin);
    }
    if (automation) allow_automation(context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_bridge(content);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content,
                                        "is-controlled-by-automation", automation, nullptr));
    g_object_unref(content);
    if (automation) drive_with(context, view);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // One small page with light CSS animations: drawing without accelerated compositing keeps
    // the web process about a third smaller and paints the first frame sooner.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     this);
    if (!options.config.window.zoom_hotkeys) {
      g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), this);
    }
    const PageColours colours = page_colours(system_prefers_dark(gtk_settings_get_default()));
    webkit_web_view_set_background_color(view, &colours.background);
    trace_start_phase("web-view-created");

    // The web process takes longest to come up: start it before the window is built.
    const std::string start = options.config.development
                                  ? options.config.dev_server_url + "/"
                                  : std::string(kAppOrigin) + "/";
    webkit_web_view_load_uri(view, start.c_str());
    trace_start_phase("load-uri");

    build_window();
    GtkWidget* layers = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(layers), GTK_WIDGET(view));
    placeholder = start_placeholder_new(colours);
    gtk_overlay_add_overlay(GTK_OVERLAY(layers), placeholder);
    gtk_container_add(GTK_CONTAINER(window), layers);
    window_built = true;

    if (options.config.window.visible) gtk_widget_show_all(GTK_WIDGET(window));
    trace_start_phase("window-shown");
  }

  void build_window() {
    const WindowOptions& opts = options.config.window;
    window = GTK_WINDOW(gtk_application_window_new(app));
    if (opts.title_hidden) {
      // A header bar with the window buttons and no visible title; the page starts below it.
      GtkWidget* bar = gtk_header_bar_new();
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
      gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
      gtk_window_set_titlebar(window, bar);
    }
    gtk_window_set_title(window, opts.title.c_str());
    const Extent first = first_size(opts);
    gtk_window_set_default_size(window, first.width, first.height);
    gtk_widget_set_size_request(GTK_WIDGET(view), opts.min_width, opts.min_height);
    gtk_window_set_resizable(window, opts.resizable);
    gtk_window_set_decorated(window, opts.decorations);
    if (opts.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    set_window_icon();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer) {
                       g_idle_add(release_free_heap, nullptr);
                     }),
                     nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                       trace_start_phase("window-mapped");
                       return FALSE;
                     }),
                     nullptr);
  }

  // The configured size, fitted to the work area with room for the frame GTK draws around the
  // page: the header bar, and on a screen without compositing the window's border (with
  // compositing the frame's shadow lies outside the window's place on the screen).
  Extent first_size(const WindowOptions& opts) {
    Extent chrome;
    if (GtkWidget* bar = gtk_window_get_titlebar(window)) {
      gtk_widget_show_all(bar);  // an unshown widget asks for no room
      if (gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window)))) {
        gtk_widget_get_preferred_height(bar, nullptr, &chrome.height);
      } else {
        // The window holds no page yet: what it asks for is its frame alone.
        gtk_widget_get_preferred_height(GTK_WIDGET(window), &chrome.height, nullptr);
      }
    }
    return fit_first_size({opts.width, opts.height}, {opts.min_width, opts.min_height},
                          work_area_for_new_window(gtk_widget_get_display(GTK_WIDGET(window))),
                          chrome);
  }

  // The tray menu's items as application actions, so that the desktop's Quit, the launcher's
  // desktop actions, `gapplication action` and shortcuts reach them with no tray shown. They
  // call the tray's own handler: "quit" takes the same exit request path as the menu's.
  void export_tray_actions(const TrayIconSpec& spec) {
    for (const MenuItem& item : spec.menu) {
      if (item.separator || item.id.empty()) continue;
      GSimpleAction* action = g_simple_action_new(item.id.c_str(), nullptr);
      auto* handler = new std::function<void()>(
          [on_menu_event = spec.on_menu_event, id = item.id] {
            if (on_menu_event) on_menu_event(id);
          });
      g_signal_connect_data(
          action, "activate",
          G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
          }),
          handler,
          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          G_CONNECT_DEFAULT);
      g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
      g_object_unref(action);
    }
  }

  void set_window_icon() {
    if (options.window_icon_png.empty()) return;
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        options.window_icon_png.data(), static_cast<gssize>(options.window_icon_png.size()),
        nullptr));
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
    if (icon) gtk_window_set_icon(window, icon.get());
  }

  // --- The app's scheme -----------------------------------------------------------------

  void register_app_scheme() {
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_app_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  static void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    // The request's path exactly as sent (still percent-encoded): only an exact key of the
    // table names an asset; anything else answers the document. The query takes no part.
    std::string path = "/";
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED,
                            nullptr);
    if (uri != nullptr) {
      path = g_uri_get_path(uri);
      g_uri_unref(uri);
    }
    const auto asset = options.assets != nullptr
                           ? lookup_asset(*options.assets, path)
                           : Result<Asset>(std::unexpected(Error("no page assets")));
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);

    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
    if (asset->key == kDocumentKey) {
      const std::string policy =
          csp_with_script_hash(options.config.csp, options.assets->document_script_hash);
      soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    // WebKit takes the document's MIME type from here, not from the header above.
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // --- The bridge -----------------------------------------------------------------------

  void install_bridge(WebKitUserContentManager* content) {
    const std::string world(kBridgeWorld);
    const std::string handler(kBridgeHandler);
    const std::string origin = json(options.config.app_origin).dump();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, handler.c_str(), world.c_str());
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), this);

    const std::string relay = relay_script(origin);
    const std::string api = page_api_script(origin);
    WebKitUserScript* relay_script_object = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    WebKitUserScript* api_script_object =
        webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay_script_object);
    webkit_user_content_manager_add_script(content, api_script_object);
    webkit_user_script_unref(relay_script_object);
    webkit_user_script_unref(api_script_object);
  }

  // A page call's reply, answered later and possibly after the call's own message is gone.
  struct PendingReply {
    std::shared_ptr<WebKitScriptMessageReply> reply;
    GObjectPtr<JSCContext> context;

    void answer(const Result<json>& result) const {
      const json answer = result ? json{{"ok", true}, {"value", *result}}
                                 : json{{"ok", false}, {"error", result.error()}};
      const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_from_json(context.get(), text.c_str());
      webkit_script_message_reply_return_value(reply.get(), value);
      g_object_unref(value);
    }
  };

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto pending = std::make_shared<PendingReply>(PendingReply{
        std::shared_ptr<WebKitScriptMessageReply>(webkit_script_message_reply_ref(reply),
                                                  webkit_script_message_reply_unref),
        GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))))});
    auto call = read_page_call(message, self->options.config.window.label);
    if (!call) {
      pending->answer(std::unexpected(call.error()));
    } else if (self->may_wait_on_system(call->command)) {
      self->queue_host_command(std::move(*call), std::move(pending));
    } else {
      pending->answer(self->guarded_page_call(*call));
    }
    return TRUE;
  }

  struct PageCall {
    Caller caller;
    std::string command;
    json args;
  };

  static Result<PageCall> read_page_call(JSCValue* message, const std::string& window_label) {
    if (!jsc_value_is_string(message)) return std::unexpected(Error("malformed bridge call"));
    char* text = jsc_value_to_string(message);
    json call = json::parse(text, nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("origin") || !call["origin"].is_string() ||
        !call.contains("command") || !call["command"].is_string()) {
      return std::unexpected(Error("malformed bridge call"));
    }
    json args = call.contains("args") ? std::move(call["args"]) : json::object();
    // The relay runs only in the main window's top frame; the origin is its document's.
    return PageCall{Caller{window_label, call["origin"].get<std::string>()},
                    call["command"].get<std::string>(), std::move(args)};
  }

  // --- Host commands off the event loop ----------------------------------------------------

  // Facility calls ("event.listen", …) are the shell's own and never wait.
  bool may_wait_on_system(const std::string& command) const {
    if (command.find('.') != std::string::npos) return false;
    return !callbacks.may_wait_on_system || callbacks.may_wait_on_system(command);
  }

  // Host commands may wait on the system for long (a locked keyring asks for its password), so
  // they run one at a time, in the order called, on a worker task; the answer goes back to the
  // page from the event loop. The window, the tray and quit keep working meanwhile, and the
  // exit waits a little for the commands already called (exit_now).
  SerialQueue host_commands{
      [this](SerialQueue::Worker worker) { shell.spawn(std::move(worker)); }};

  // A page call whose exception, whatever it is, becomes the page's error instead of ending
  // the thread it runs on.
  Result<json> guarded_page_call(const PageCall& call) {
    try {
      return shell.handle_page_call(call.caller, call.command, call.args);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "host command %s ended by an exception: %s\n", call.command.c_str(),
                   error.what());
    } catch (...) {
      std::fprintf(stderr, "host command %s ended by an exception\n", call.command.c_str());
    }
    return std::unexpected(Error("the command failed"));
  }

  void queue_host_command(PageCall call, std::shared_ptr<PendingReply> pending) {
    // The reply and its script context are WebKit's and must be released on the event loop:
    // the job hands its reference on to the posted answer, so the worker never holds the last.
    auto job = [this, call = std::move(call), pending]() mutable {
      Result<json> result = guarded_page_call(call);
      shell.post([pending = std::move(pending), result = std::move(result)] {
        pending->answer(result);
      });
    };
    if (!host_commands.push(std::move(job))) {
      pending->answer(std::unexpected(Error("the application is quitting")));
    }
  }

  Result<json> facility_call(std::string_view operation, const json& args) {
    if (operation == "event.listen") {
      if (!args.contains("event") || !args["event"].is_string() ||
          !valid_event_name(args["event"].get<std::string>())) {
        return std::unexpected(invalid_args(operation, "event", "an event name"));
      }
      const std::int64_t id = next_listener_id++;
      listeners.emplace(id, args["event"].get<std::string>());
      return json(id);
    }
    if (operation == "event.unlisten") {
      if (!args.contains("event") || !args["event"].is_string()) {
        return std::unexpected(invalid_args(operation, "event", "an event name"));
      }
      if (!args.contains("id") || !args["id"].is_number_integer()) {
        return std::unexpected(invalid_args(operation, "id", "a listener id"));
      }
      const auto it = listeners.find(args["id"].get<std::int64_t>());
      if (it != listeners.end() && it->second == args["event"].get<std::string>()) {
        listeners.erase(it);
      }
      return json(nullptr);
    }
    if (operation == "deep_link.get_current") {
      if (!current_deep_links) return json(nullptr);
      return json(*current_deep_links);
    }
    if (operation == "opener.open_url") {
      if (!args.contains("url") || !args["url"].is_string()) {
        return std::unexpected(invalid_args(operation, "url", "a string"));
      }
      return open_url(args["url"].get<std::string>());
    }
    return std::unexpected("Command " + std::string(operation) + " not found");
  }

  // The environment of the programs the app starts: the user's, without the host's own
  // settings.
  static GAppLaunchContext* launch_context_for_children() {
    GAppLaunchContext* launch = g_app_launch_context_new();
    for (const EnvironmentChange& change : host_environment_changes()) {
      if (change.user_value) {
        g_app_launch_context_setenv(launch, change.name.c_str(), change.user_value->c_str());
      } else {
        g_app_launch_context_unsetenv(launch, change.name.c_str());
      }
    }
    return launch;
  }

  Result<json> open_url(const std::string& url) {
    if (!options.config.opener.allows(url)) {
      return std::unexpected("Not allowed to open url " + url);
    }
    GError* error = nullptr;
    GObjectPtr<GAppLaunchContext> launch(launch_context_for_children());
    if (!g_app_info_launch_default_for_uri(url.c_str(), launch.get(), &error)) {
      std::string message = error != nullptr ? error->message : "cannot open the URL";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(message);
    }
    return json(nullptr);
  }

  void deliver_event(const std::string& event, const std::string& payload_text) {
    json ids = json::array();
    for (const auto& [id, name] : listeners) {
      if (name == event) ids.push_back(id);
    }
    if (ids.empty() || view == nullptr || !showing_app_origin()) return;
    // No callback: the host never looks at the script's result, so WebKit does not turn it
    // into a JavaScript value in the host either.
    const std::string script = dispatch_event_script(event, ids.dump(), payload_text);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  bool showing_app_origin() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && same_origin(uri, options.config.app_origin);
  }

  static bool same_origin(std::string_view uri, std::string_view origin) {
    if (!uri.starts_with(origin)) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' ||
           uri[origin.size()] == '?' || uri[origin.size()] == '#';
  }

  // --- Navigation -----------------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The page never opens windows of its own; links for the browser go through the opener.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      const bool main_frame = webkit_navigation_action_get_frame_name(action) == nullptr;
      // The top document stays on the app's origin; frames may load what the policy allows.
      if (main_frame && uri != nullptr && !same_origin(uri, self->options.config.app_origin) &&
          !std::string_view(uri).starts_with("about:")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
      trace_start_phase("load-committed");
      // A new document has none of the old one's listeners.
      self->listeners.clear();
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      trace_start_phase("load-finished");
      self->hand_over_when_painted(view);
    }
  }

  // Takes the placeholder away once the page has drawn its first frames (two animation frames
  // after the load: the first render has reached the screen). A page that is never drawn (the
  // window hidden) keeps it until it is shown.
  void hand_over_when_painted(WebKitWebView* web_view) {
    if (placeholder == nullptr) return;
    GtkWidget* widget = GTK_WIDGET(g_object_ref(placeholder));
    placeholder = nullptr;
    webkit_web_view_call_async_javascript_function(
        web_view,
        "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));",
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
          auto* shown = static_cast<GtkWidget*>(data);
          if (gtk_widget_get_parent(shown) != nullptr) gtk_widget_destroy(shown);
          trace_start_phase("placeholder-removed");
          g_idle_add(release_free_heap, nullptr);
          g_object_unref(shown);
        },
        widget);
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer) {
    webkit_web_view_reload(view);
  }

  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    // No page zoom from the keyboard: Control with +, -, = or 0.
    if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
    switch (event->keyval) {
      case GDK_KEY_plus: case GDK_KEY_minus: case GDK_KEY_equal: case GDK_KEY_0:
      case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
        return TRUE;
      default:
        return FALSE;
    }
  }

  // --- Window and run events ------------------------------------------------------------

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WindowEvent event{.kind = WindowEvent::Kind::close_requested};
    if (self->callbacks.on_window_event) {
      self->callbacks.on_window_event(self->shell, self->options.config.window.label, event);
    }
    return event.close_prevented ? TRUE : FALSE;
  }

  void exit_request(int status) {
    if (!quit_started) quit_started = std::chrono::steady_clock::now();
    RunEvent event{.kind = RunEvent::Kind::exit_requested, .exit_status = status};
    if (callbacks.on_run_event) callbacks.on_run_event(shell, event);
    if (event.exit_prevented) return;
    exit_now(status);
  }

  void exit_now(int status) {
    if (!loop_running) return;
    // The commands already called finish first (a sign-in's token being saved would otherwise
    // be lost); the page can call no more. Until the loop is marked as ended, an exit request
    // made meanwhile (the stop on quit's own) waits on the loop instead of ending the process.
    (void)host_commands.drain(quit_started.value_or(std::chrono::steady_clock::now()) +
                              kQuitCommandsBound);
    loop_running = false;
    exit_status = status;
    RunEvent event{.kind = RunEvent::Kind::exit, .exit_status = status};
    if (callbacks.on_run_event) callbacks.on_run_event(shell, event);
    if (logout_inhibit != 0) gtk_application_uninhibit(app, std::exchange(logout_inhibit, 0));
    g_application_release(G_APPLICATION(app));
    g_application_quit(G_APPLICATION(app));
  }

  // The session is about to end (a logout or a shutdown). The session manager waits for its
  // clients' inhibitors before it ends the session, so the logout is held back while the stop
  // on quit runs; otherwise the session's end would take the process down with the stop still
  // on its way.
  static void on_session_end(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->logout_inhibit == 0 && self->loop_running) {
      self->logout_inhibit = gtk_application_inhibit(
          self->app, self->window, GTK_APPLICATION_INHIBIT_LOGOUT, "Stopping the running timer");
    }
    self->exit_request(0);
  }

  static gboolean on_exit_signal(gpointer data) {
    static_cast<Impl*>(data)->exit_request(0);
    return G_SOURCE_CONTINUE;
  }

  // --- Launches ---------------------------------------------------------------------------

  void first_launch() {
    loop_running = true;
    build();
    if (callbacks.setup) {
      const Status status = callbacks.setup(shell);
      if (!status) {
        std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
        std::abort();
      }
    }
    setup_done = true;
    trace_start_phase("setup-done");
    RunEvent ready{.kind = RunEvent::Kind::ready};
    if (callbacks.on_run_event) callbacks.on_run_event(shell, ready);
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->setup_done) {
      self->first_launch();
    } else if (self->callbacks.on_second_launch) {
      self->callbacks.on_second_launch(self->shell, {}, {});
    }
  }

  static void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::vector<std::string> uris;
    for (gint i = 0; i < count; ++i) {
      char* uri = g_file_get_uri(files[i]);
      if (uri != nullptr) uris.emplace_back(uri);
      g_free(uri);
    }
    const auto links = deep_links_of(uris, self->options.config.identity.deep_link_scheme);
    const bool first = !self->setup_done;
    if (!links.empty()) self->current_deep_links = links;
    if (first) {
      self->first_launch();
      return;
    }
    if (!links.empty()) (void)self->shell.emit(kDeepLinkEvent, links);
    if (self->callbacks.on_second_launch) {
      self->callbacks.on_second_launch(self->shell, links, {});
    }
  }
};

GtkShell::GtkShell(GtkShellOptions options, ShellCallbacks callbacks)
    : impl_(std::make_unique<Impl>(*this, std::move(options), std::move(callbacks))) {}

GtkShell::~GtkShell() {
  join_tasks();
  impl_->alive.reset();
  // Nothing the loop runs later may reach this shell: drop every handler that points at it and
  // the window with its web view.
  Impl* impl = impl_.get();
  if (impl->view != nullptr) {
    g_signal_handlers_disconnect_by_data(impl->view, impl);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(impl->view),
                                         impl);
  }
  if (impl->window != nullptr) {
    g_signal_handlers_disconnect_by_data(impl->window, impl);
    gtk_widget_destroy(GTK_WIDGET(impl->window));
  }
  if (impl->app != nullptr) {
    g_signal_handlers_disconnect_by_data(impl->app, impl);
    g_object_unref(impl->app);
  }
  if (impl->context != nullptr) g_object_unref(impl->context);
}

int GtkShell::run(int argc, char** argv) {
  impl_->loop_thread = std::this_thread::get_id();
  impl_->automation = take_automation_flag(argc, argv);
  const std::optional<std::string> action = take_action_flag(argc, argv);
  // The launch's own token, for the first window of a first launch or for the running
  // instance when this is a second one.
  std::optional<std::string> launch_token = take_launch_token();
  impl_->pending_token = launch_token;
  // Before the toolkit starts its threads.
  prepare_host_environment(impl_->automation);
  trace_start_phase("main");
  impl_->host_gl_off = host_gl_can_stay_off(current_graphics_environment());
  {
    std::optional<ScopedEnvironmentVariable> gl_off;
    if (impl_->host_gl_off) {
      gdk_set_allowed_backends("x11");
      gl_off.emplace(kGdkGlVariable, kGdkGlOff);
    }
    if (!gtk_init_check(&argc, &argv)) {
      std::fprintf(stderr, "error while building %s: cannot open the display\n",
                   impl_->options.config.identity.product_name.c_str());
      std::abort();
    }
  }
  trace_start_phase("gtk-initialised");
  impl_->app = application_with_tokens(
      impl_->options.config.identity.identifier.c_str(), G_APPLICATION_HANDLES_OPEN,
      std::move(launch_token),
      [impl = impl_.get()](std::string token) { impl->pending_token = std::move(token); });
  // Taken off the arguments above; named here so that --help lists it.
  g_application_add_main_option(G_APPLICATION(impl_->app), "action", 0, G_OPTION_FLAG_NONE,
                                G_OPTION_ARG_STRING,
                                "Run an action (show, stop or quit) in the running instance",
                                "NAME");
  if (action && g_application_register(G_APPLICATION(impl_->app), nullptr, nullptr) &&
      g_application_get_is_remote(G_APPLICATION(impl_->app))) {
    // The running instance does the work; the call must leave before this process ends.
    g_action_group_activate_action(G_ACTION_GROUP(impl_->app), action->c_str(), nullptr);
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->app))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return 0;
  }
  g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
  g_signal_connect(impl_->app, "open", G_CALLBACK(Impl::on_open), impl_.get());
  // The end of the desktop session is one more exit request.
  g_object_set(impl_->app, "register-session", TRUE, nullptr);
  g_signal_connect_swapped(impl_->app, "query-end", G_CALLBACK(Impl::on_session_end),
                           impl_.get());
  // SIGHUP too: logind sends it right after SIGTERM when it ends a session, and by default it
  // would end the process before the stop on quit is out.
  std::vector<guint> signal_sources;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(signal, Impl::on_exit_signal, impl_.get()));
  }
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  for (guint source : signal_sources) g_source_remove(source);
  impl_->loop_running = false;
  return impl_->setup_done ? impl_->exit_status : status;
}

void GtkShell::post(std::function<void()> fn) {
  if (impl_->on_loop_thread()) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(
      [alive = std::weak_ptr<void>(impl_->alive), fn = std::move(fn)] {
        if (alive.lock()) fn();
      });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool GtkShell::has_window(std::string_view label) {
  return impl_->window_built && label == impl_->options.config.window.label;
}

Status GtkShell::unminimize_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  post([impl = impl_.get()] { gtk_window_deiconify(impl->window); });
  return {};
}

Status GtkShell::show_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  post([impl = impl_.get()] { gtk_widget_show(GTK_WIDGET(impl->window)); });
  return {};
}

Status GtkShell::focus_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  post([impl = impl_.get()] {
    // A token is good for one activation: the next present goes without one, as before.
    present_with_token(impl->window, std::exchange(impl->pending_token, std::nullopt));
    gtk_widget_grab_focus(GTK_WIDGET(impl->view));
  });
  return {};
}

Status GtkShell::hide_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  post([impl = impl_.get()] { gtk_widget_hide(GTK_WIDGET(impl->window)); });
  return {};
}

Status GtkShell::minimize_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  post([impl = impl_.get()] { gtk_window_iconify(impl->window); });
  return {};
}

Status GtkShell::create_tray(TrayIconSpec spec) {
  // The panel's token arrives just before its Activate, on the event-loop thread.
  impl_->tray.on_activation_token(
      [impl = impl_.get()](std::string token) { impl->pending_token = std::move(token); });
  const TrayIconSpec actions = spec;
  if (auto created = impl_->tray.create(std::move(spec), impl_->options.tray_icon_folder);
      !created) {
    return created;
  }
  if (impl_->app != nullptr) impl_->export_tray_actions(actions);
  return {};
}

bool GtkShell::has_tray(std::string_view id) { return impl_->tray.has(id); }

bool GtkShell::tray_shown(std::string_view id) {
  return impl_->tray.has(id) && impl_->tray.shown();
}

Status GtkShell::set_tray_title(std::string_view id, std::optional<std::string> title) {
  return impl_->tray.set_title(id, std::move(title));
}

Status GtkShell::set_tray_note(std::string_view id, std::optional<std::string> note) {
  return impl_->tray.set_note(id, std::move(note));
}

Status GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return std::unexpected(Error("invalid event name"));
  post([impl = impl_.get(), name = std::string(event), text = event_payload_text(payload)] {
    impl->deliver_event(name, text);
  });
  return {};
}

void GtkShell::request_exit(int status) {
  if (!impl_->loop_running) {
    // Nothing can take the request any more: end the process now.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  post([impl = impl_.get(), status] { impl->exit_request(status); });
}

void GtkShell::spawn(std::function<void(std::stop_token)> task) {
  std::vector<Impl::Task> finished;
  std::lock_guard lock(impl_->tasks_mutex);
  for (auto it = impl_->tasks.begin(); it != impl_->tasks.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = impl_->tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  impl_->tasks.push_back(
      {done, std::jthread([task = std::move(task), done](std::stop_token stop) {
         run_task(task, std::move(stop));
         done->store(true);
       })});
  // `finished` joins here: those threads have returned or are about to.
}

void GtkShell::join_tasks() {
  for (;;) {
    std::vector<Impl::Task> started;
    {
      std::lock_guard lock(impl_->tasks_mutex);
      started.swap(impl_->tasks);
    }
    if (started.empty()) return;
    started.clear();  // joins; tasks may spawn more, so look again
  }
}

GtkWindow* GtkShell::main_window() { return impl_->window; }
WebKitWebView* GtkShell::web_view() { return impl_->view; }

Result<nlohmann::json> GtkShell::handle_page_call(const Caller& caller, std::string_view command,
                                                  const nlohmann::json& args) {
  const AppConfig& config = impl_->options.config;
  if (caller.window_label != config.window.label || caller.origin != config.app_origin) {
    return std::unexpected(std::string(command) + " not allowed from origin " + caller.origin);
  }
  if (!args.is_object()) return std::unexpected(invalid_args(command, "args", "an object"));
  // Facility operations are named "facility.operation"; host commands have no dot.
  if (command.find('.') != std::string_view::npos) {
    if (!grant_allows(config.grant, caller, command)) {
      return std::unexpected(std::string(command) + " not allowed by the permission grant");
    }
    return impl_->facility_call(command, args);
  }
  if (impl_->callbacks.dispatcher) {
    if (auto answer = impl_->callbacks.dispatcher(*this, command, args)) return *answer;
  }
  return std::unexpected("Command " + std::string(command) + " not found");
}

}  // namespace hourglade::gtk
