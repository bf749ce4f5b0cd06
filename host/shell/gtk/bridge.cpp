// The page bridge: the relay and the page's API installed in the web view, the page's calls
// (host commands, the ones that may wait on the system through a serial queue), the shell's own
// facilities (events, deep links, the opener) and the events sent to the page.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/gtk/bridge_scripts.h"
#include "shell/gtk/shell_impl.h"
#include "shell/process_environment.h"

namespace hourglade::gtk {

using nlohmann::json;

namespace {

// Event names as the page may use them: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Error invalid_args(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: expected " + std::string(expected);
}

}  // namespace

// A page call's reply, answered later and possibly after the call's own message is gone.
struct GtkShell::Impl::PendingReply {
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

struct GtkShell::Impl::PageCall {
  Caller caller;
  std::string command;
  json args;
};

void GtkShell::Impl::install_bridge(WebKitUserContentManager* content) {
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

gboolean GtkShell::Impl::on_bridge_message(WebKitUserContentManager*, JSCValue* message,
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

Result<GtkShell::Impl::PageCall> GtkShell::Impl::read_page_call(
    JSCValue* message, const std::string& window_label) {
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

// Facility calls ("event.listen", …) are the shell's own and never wait.
bool GtkShell::Impl::may_wait_on_system(const std::string& command) const {
  if (command.find('.') != std::string::npos) return false;
  return !callbacks.may_wait_on_system || callbacks.may_wait_on_system(command);
}

// A page call whose exception, whatever it is, becomes the page's error instead of ending
// the thread it runs on.
Result<json> GtkShell::Impl::guarded_page_call(const PageCall& call) {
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

void GtkShell::Impl::queue_host_command(PageCall call, std::shared_ptr<PendingReply> pending) {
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

Result<json> GtkShell::Impl::facility_call(std::string_view operation, const json& args) {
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

// The context of the programs the app starts. The display's own gives each launch a startup
// id (X11) or an activation token (Wayland), so that the browser opened for a sign-in comes
// forward instead of opening behind the window or as a notice. The environment is the user's,
// without the host's own settings.
GAppLaunchContext* GtkShell::Impl::launch_context_for_children() {
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* launch =
      display != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                         : g_app_launch_context_new();
  for (const EnvironmentChange& change : host_environment_changes()) {
    if (change.user_value) {
      g_app_launch_context_setenv(launch, change.name.c_str(), change.user_value->c_str());
    } else {
      g_app_launch_context_unsetenv(launch, change.name.c_str());
    }
  }
  return launch;
}

Result<json> GtkShell::Impl::open_url(const std::string& url) {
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

void GtkShell::Impl::deliver_event(const std::string& event, const std::string& payload_text) {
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

// The page's calls travel as messages posted to the window (page_api_script) that the relay
// hands to the bridge in order. A message the relay's world posts after them is seen after
// they have been sent, and the answer of the script that waits for it comes back on the web
// process's one connection behind them, so by then the bridge has taken each one.
void GtkShell::Impl::take_page_calls(std::function<void()> taken) {
  if (view == nullptr) {
    taken();
    return;
  }
  auto* boxed = new std::function<void()>(
      [alive = std::weak_ptr<void>(alive), taken = std::move(taken)] {
        if (alive.lock()) taken();
      });
  const std::string world(kBridgeWorld);
  const std::string script = page_calls_taken_script();
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, world.c_str(), nullptr,
      nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
        // A failed script (no page, a page on its way out) has nothing more to send either.
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        (*done)();
      },
      boxed);
}

bool GtkShell::Impl::showing_app_origin() const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && same_origin(uri, options.config.app_origin);
}

bool GtkShell::Impl::same_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' ||
         uri[origin.size()] == '?' || uri[origin.size()] == '#';
}

Status GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return std::unexpected(Error("invalid event name"));
  post([impl = impl_.get(), name = std::string(event), text = event_payload_text(payload)] {
    impl->deliver_event(name, text);
  });
  return {};
}

bool GtkShell::page_listens(std::string_view event) {
  Impl& impl = *impl_;
  if (impl.view == nullptr || !impl.showing_app_origin()) return false;
  for (const auto& [id, name] : impl.listeners) {
    if (name == event) return true;
  }
  return false;
}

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
