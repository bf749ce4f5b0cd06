/*
 * Runs the application on the GTK main loop and carries out the shell's window, tray, notification
 * and background-task requests. run takes its own flags off the command line, creates the
 * GApplication and enters the loop, where the first activate or open signal builds the app and
 * later ones are passed on as second launches. Window and notification requests go through post,
 * which runs them on the loop thread, so a successful status there means the work was accepted,
 * not that it has shown an effect. The activation token or time left by a launch or the tray waits
 * in pending_activation until focus_window uses it up. Tasks started by spawn are joined before
 * the shell is torn down.
 */
#include "shell/gtk/gtk_shell.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/activation.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_trace.h"

namespace hourglade::gtk {

namespace {

// The characters must stay within those that emit accepts in an event name: on_open drops emit's
// status, so a refused name would go unnoticed.
constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

Error window_not_found(std::string_view label) {
  return "window not found: " + std::string(label);
}

// "--action=NAME" out of the arguments: the launcher's desktop action to run in the running
// instance.
std::optional<std::string> take_action_flag(int& argc, char** argv) {
  // Compacts argv in place, keeping the program name and the order of the rest: app, --action,
  // show, x becomes app, x with argc 2 and the action "show". If the flag is given more than once,
  // the last one wins.
  constexpr std::string_view kFlag = "--action=";
  std::optional<std::string> action;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (i > 0 && arg.starts_with(kFlag)) {
      action = std::string(arg.substr(kFlag.size()));
      continue;
    }
    // A trailing "--action" with no name after it is not taken and stays among the arguments.
    if (i > 0 && arg == kFlag.substr(0, kFlag.size() - 1) && i + 1 < argc) {  // "--action NAME"
      action = std::string(argv[++i]);
      continue;
    }
    argv[kept++] = argv[i];
  }
  // kept never exceeds the old argc, so the terminator is written inside the array, provided argv
  // came with its usual closing null.
  argc = kept;
  if (argv[argc] != nullptr) argv[argc] = nullptr;
  return action;
}

}  // namespace

// Runs once, from whichever of activate or open arrives first; both check setup_done before
// calling it. The window is built before the setup callback, so setup can use it, and the ready
// event follows only after setup has succeeded. A setup failure ends the process.
void GtkShell::Impl::first_launch() {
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

void GtkShell::Impl::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->setup_done) {
    self->first_launch();
  } else if (self->callbacks.on_second_launch) {
    // A plain second launch carries no links, hence the empty lists.
    self->callbacks.on_second_launch(self->shell, {}, {});
  }
}

void GtkShell::Impl::on_open(GApplication*, GFile** files, gint count, gchar*,
                             gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::vector<std::string> uris;
  for (gint i = 0; i < count; ++i) {
    // The URI string is newly allocated and owned here; g_free also accepts null.
    char* uri = g_file_get_uri(files[i]);
    if (uri != nullptr) uris.emplace_back(uri);
    g_free(uri);
  }
  const auto links = deep_links_of(uris, self->options.config.identity.deep_link_scheme);
  const bool first = !self->setup_done;
  // Stored before first_launch, because on a first launch no page is listening yet: it asks for
  // the links later through deep_link.get_current. A launch without links leaves the previous ones
  // in place.
  if (!links.empty()) self->current_deep_links = links;
  if (first) {
    self->first_launch();
    return;
  }
  // On later launches the page may already be listening, so the links are also sent as an event.
  // The second-launch callback runs even when there are none.
  if (!links.empty()) (void)self->shell.emit(kDeepLinkEvent, links);
  if (self->callbacks.on_second_launch) {
    self->callbacks.on_second_launch(self->shell, links, {});
  }
}

// The tray menu's items as application actions, so that the desktop's Quit, the launcher's
// desktop actions, `gapplication action` and shortcuts reach them with no tray shown. They
// call the tray's own handler: "quit" takes the same exit request path as the menu's.
void GtkShell::Impl::export_tray_actions(const TrayIconSpec& spec) {
  // Ids come from the extra actions and from the menu, leaving out separators and items without an
  // id. An id in both lists ends as one action, since adding a name again replaces the earlier
  // action.
  std::vector<std::string> ids = spec.actions;
  for (const MenuItem& item : spec.menu) {
    if (!item.separator && !item.id.empty()) ids.push_back(item.id);
  }
  for (const std::string& id : ids) {
    GSimpleAction* action = g_simple_action_new(id.c_str(), nullptr);
    // The handler is on the heap with its own copy of the callback, because it must outlive spec.
    // The signal connection owns it and deletes it when the connection goes.
    auto* handler = new std::function<void()>(
        [on_menu_event = spec.on_menu_event, id] {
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
    // The action map holds its own reference, so this one is given up.
    g_object_unref(action);
  }
}

// Impl is built with a reference to this shell, so the shell must stay at the same address for its
// whole life.
GtkShell::GtkShell(GtkShellOptions options, ShellCallbacks callbacks)
    : impl_(std::make_unique<Impl>(*this, std::move(options), std::move(callbacks))) {}

GtkShell::~GtkShell() {
  // Tasks are joined while everything they may use still exists. Only then is alive reset, which
  // turns callbacks still queued by post into no-ops.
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
    // Disconnected before the destroy call, which emits signals of its own that would otherwise
    // reach the handlers.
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
  // Recorded first, because post compares the calling thread with it to choose between running at
  // once and queueing.
  impl_->loop_thread = std::this_thread::get_id();
  // The flags must go before the toolkit and GApplication see the arguments, as neither is meant
  // to parse them.
  impl_->automation = take_automation_flag(argc, argv);
  const std::optional<std::string> action = take_action_flag(argc, argv);
  // The launch's own token, for the first window of a first launch or for the running
  // instance when this is a second one.
  std::optional<std::string> launch_token = take_launch_token();
  impl_->pending_activation.token = launch_token;
  impl_->start_toolkit(argc, argv);
  impl_->app = application_with_tokens(
      impl_->options.config.identity.identifier.c_str(), G_APPLICATION_HANDLES_OPEN,
      std::move(launch_token),
      [impl = impl_.get()](std::string token) {
        impl->pending_activation.token = std::move(token);
      });
  // Taken off the arguments above; named here so that --help lists it.
  g_application_add_main_option(G_APPLICATION(impl_->app), "action", 0, G_OPTION_FLAG_NONE,
                                G_OPTION_ARG_STRING,
                                "Run an action (show, toggle, stop or quit) in the running instance",
                                "NAME");
  // Registering early shows whether another instance already owns the identifier. If none does,
  // this process becomes the primary one and carries on as an ordinary launch.
  if (action && g_application_register(G_APPLICATION(impl_->app), nullptr, nullptr) &&
      g_application_get_is_remote(G_APPLICATION(impl_->app))) {
    // The running instance does the work; the call must leave before this process ends.
    g_action_group_activate_action(G_ACTION_GROUP(impl_->app), action->c_str(), nullptr);
    // Activating a remote action only queues a D-Bus message, so the flush blocks until it has
    // been written out.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->app))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return 0;
  }
  g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
  g_signal_connect(impl_->app, "open", G_CALLBACK(Impl::on_open), impl_.get());
  const std::vector<guint> signal_sources = impl_->connect_exit_requests();
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  for (guint source : signal_sources) g_source_remove(source);
  impl_->loop_running = false;
  // The app's own exit status counts only if it was set up here. A second launch handed to the
  // running instance never reaches setup and returns GApplication's status.
  return impl_->setup_done ? impl_->exit_status : status;
}

// On the loop thread fn runs before post returns, so callers there must be ready for its effects
// at once. From other threads it is queued and runs later.
void GtkShell::post(std::function<void()> fn) {
  if (impl_->on_loop_thread()) {
    fn();
    return;
  }
  // Callers capture raw Impl pointers, so the weak reference is checked first and fn is skipped
  // once the destructor has reset alive.
  auto* boxed = new std::function<void()>(
      [alive = std::weak_ptr<void>(impl_->alive), fn = std::move(fn)] {
        if (alive.lock()) fn();
      });
  // Default priority puts the call ahead of ordinary idle work. The source runs once, and its
  // destroy notifier frees the box even if it is removed without running.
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

bool GtkShell::window_hidden(std::string_view label) {
  // False for an unknown label too, so false alone does not mean that the window is visible.
  return has_window(label) && impl_->window_hidden;
}

Status GtkShell::unminimize_window(std::string_view label) {
  // The label is checked at once, so a wrong one is reported to the caller; the GTK call itself is
  // left to the loop thread. The other window methods follow the same pattern.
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
    // A token and a time are good for one activation: the next present goes without them.
    present_for_activation(impl->window, std::exchange(impl->pending_activation, {}));
    // Presenting the window does not choose a widget, so the web view is focused explicitly to
    // receive the keys.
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
  // The panel's token arrives just before its Activate, and a menu event's time just before
  // the event's handler runs, on the event-loop thread.
  impl_->tray.on_activation_token([impl = impl_.get()](std::string token) {
    impl->pending_activation.token = std::move(token);
  });
  impl_->tray.on_activation_time(
      [impl = impl_.get()](guint32 time) { impl->pending_activation.time = time; });
  // Copied because create takes spec by move, while the actions are exported only after the tray
  // was created. A failed create exports nothing.
  const TrayIconSpec actions = spec;
  if (auto created = impl_->tray.create(std::move(spec), impl_->options.tray_icon_folder);
      !created) {
    return created;
  }
  // The application object exists only once run has made it; before that there is nothing to add
  // the actions to.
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

Status GtkShell::send_notification(const DesktopNotification& notification) {
  // The notification is captured by value, since the block may run after the caller's object is
  // gone.
  post([impl = impl_.get(), notification] {
    if (impl->app == nullptr) return;
    GNotification* sent = g_notification_new(notification.title.c_str());
    g_notification_set_body(sent, notification.body.c_str());
    // The "app." prefix addresses the application's own action group, so "show" becomes "app.show"
    // and reaches the action that export_tray_actions added under that name.
    const std::string default_action = "app." + notification.default_action;
    g_notification_set_default_action(sent, default_action.c_str());
    for (const auto& [text, action] : notification.buttons) {
      const std::string name = "app." + action;
      g_notification_add_button(sent, text.c_str(), name.c_str());
    }
    // Sending again with the same id replaces the earlier notification, and withdraw_notification
    // needs that id too.
    g_application_send_notification(G_APPLICATION(impl->app), notification.id.c_str(), sent);
    g_object_unref(sent);
  });
  return {};
}

void GtkShell::withdraw_notification(std::string_view id) {
  post([impl = impl_.get(), id = std::string(id)] {
    if (impl->app != nullptr) g_application_withdraw_notification(G_APPLICATION(impl->app), id.c_str());
  });
}

Status GtkShell::set_tray_item_checked(std::string_view id, std::string_view item_id,
                                       bool checked) {
  // Only a missing tray is reported to the caller; the result of setting the item itself is
  // dropped on the loop thread.
  if (!has_tray(id)) return std::unexpected("tray icon not found: " + std::string(id));
  post([impl = impl_.get(), tray = std::string(id), item = std::string(item_id), checked] {
    (void)impl->tray.set_item_checked(tray, item, checked);
  });
  return {};
}

Status GtkShell::set_tray_note(std::string_view id, std::optional<std::string> note) {
  return impl_->tray.set_note(id, std::move(note));
}

void GtkShell::spawn(std::function<void(std::stop_token)> task) {
  // Declared before the lock so that it is destroyed after it: the finished threads are joined
  // with the mutex already released.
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
  // Shared between the list and the thread, so the flag stays valid however the Task is moved. The
  // thread sets it as its last step.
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
      // The list is swapped out under the lock but joined outside it, so a task still running can
      // call spawn without deadlock. Must not be called from a spawned task, which would wait for
      // itself.
      started.swap(impl_->tasks);
    }
    if (started.empty()) return;
    // Destroying a jthread requests its stop and then joins it, one thread after another, so a
    // task must heed its stop token for this to end promptly.
    started.clear();  // joins; tasks may spawn more, so look again
  }
}

GtkWindow* GtkShell::main_window() { return impl_->window; }
WebKitWebView* GtkShell::web_view() { return impl_->view; }

}  // namespace hourglade::gtk
