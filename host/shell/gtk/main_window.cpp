// The main window and its web view: the web context, the window's frame and first size, the
// placeholder until the page has painted, navigation limits and the window's close request.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/automation.h"
#include "shell/gtk/display_kind.h"
#include "shell/gtk/host_graphics.h"
#include "shell/gtk/local_ca.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_placeholder.h"
#include "shell/gtk/start_trace.h"
#include "shell/process_environment.h"

namespace hourglade::gtk {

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

}  // namespace

void GtkShell::Impl::build() {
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

  deliver_page_notifications(
      {G_APPLICATION(app), options.config.app_origin, options.config.identity.identifier,
       [this](std::string token) { pending_activation.token = std::move(token); }},
      context, view);

  // The web process takes longest to come up: start it before the window is built.
  const std::string start = options.config.development
                                ? options.config.dev_server_url + "/"
                                : std::string(kAppOrigin) + "/";
  webkit_web_view_load_uri(view, start.c_str());
  trace_start_phase("load-uri");

  build_window();
  withdraw_page_notification_when_shown(view, window);
  GtkWidget* layers = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(layers), GTK_WIDGET(view));
  placeholder = start_placeholder_new(colours);
  gtk_overlay_add_overlay(GTK_OVERLAY(layers), placeholder);
  gtk_container_add(GTK_CONTAINER(window), layers);
  window_built = true;

  if (options.config.window.visible) {
    gtk_widget_show_all(GTK_WIDGET(window));
  } else {
    gtk_widget_show_all(layers);  // the window's content, ready for its first show
  }
  trace_start_phase("window-shown");
}

void GtkShell::Impl::build_window() {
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
  const FirstFit first = first_fit(opts);
  gtk_window_set_default_size(window, first.size.width, first.size.height);
  gtk_widget_set_size_request(GTK_WIDGET(view), first.minimum.width, first.minimum.height);
  gtk_window_set_resizable(window, opts.resizable);
  gtk_window_set_decorated(window, opts.decorations);
  if (opts.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_window_icon();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->window_hidden = false;
                   }),
                   this);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->window_hidden = true;
                     g_idle_add(release_free_heap, nullptr);
                   }),
                   this);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     trace_start_phase("window-mapped");
                     return FALSE;
                   }),
                   nullptr);
}

// The configured size and minimum, fitted to the work area with room for the frame GTK draws
// around the page: the header bar, and on a screen without compositing the window's border
// (with compositing the frame's shadow lies outside the window's place on the screen).
GtkShell::Impl::FirstFit GtkShell::Impl::first_fit(const WindowOptions& opts) {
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
  const Extent minimum{opts.min_width, opts.min_height};
  const Extent work_area = work_area_for_new_window(gtk_widget_get_display(GTK_WIDGET(window)));
  return {fit_first_size({opts.width, opts.height}, minimum, work_area, chrome),
          fit_minimum_size(minimum, work_area, chrome)};
}

void GtkShell::Impl::set_window_icon() {
  if (options.window_icon_png.empty()) return;
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      options.window_icon_png.data(), static_cast<gssize>(options.window_icon_png.size()),
      nullptr));
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
  if (icon) gtk_window_set_icon(window, icon.get());
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

void GtkShell::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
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
void GtkShell::Impl::hand_over_when_painted(WebKitWebView* web_view) {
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

void GtkShell::Impl::on_web_process_terminated(WebKitWebView* view,
                                               WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_reload(view);
}

gboolean GtkShell::Impl::on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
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

gboolean GtkShell::Impl::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  WindowEvent event{.kind = WindowEvent::Kind::close_requested};
  if (self->callbacks.on_window_event) {
    self->callbacks.on_window_event(self->shell, self->options.config.window.label, event);
  }
  return event.close_prevented ? TRUE : FALSE;
}

}  // namespace hourglade::gtk
