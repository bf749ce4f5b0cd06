/*
 * Carries an activation token from a launch to the window that should take the focus.
 * take_launch_token reads the environment and application_with_tokens stores the result in a
 * GtkApplication subclass. In a second launch that subclass adds the token to the platform data;
 * in the running instance it reads the token back and passes it to on_token.
 * present_for_activation finally gives token and event time to GTK.
 */
#include "shell/gtk/activation.h"

#include <cstdlib>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace hourglade::gtk {

namespace {

constexpr const char* kActivationTokenKey = "activation-token";
constexpr const char* kStartupIdKey = "desktop-startup-id";

// GObject allocates this as zeroed C memory and runs no C++ constructors, so the C++ members are
// pointers, created in init and deleted in finalize. The parent must stay first for GObject's
// casts to work.
struct TokenApplication {
  GtkApplication parent;
  std::string* launch_token;  // "" when the launch had none
  std::function<void(std::string)>* on_token;
};
struct TokenApplicationClass {
  GtkApplicationClass parent_class;
};

// Also declares the init and class_init functions below and defines
// token_application_parent_class, which the overrides use to chain up.
G_DEFINE_TYPE(TokenApplication, token_application, GTK_TYPE_APPLICATION)

TokenApplication* token_app(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, token_application_get_type(), TokenApplication);
}

// Runs inside g_object_new, so both pointers are valid before application_with_tokens assigns
// through them.
void token_application_init(TokenApplication* self) {
  self->launch_token = new std::string();
  self->on_token = new std::function<void(std::string)>();
}

void token_application_finalize(GObject* object) {
  TokenApplication* self = token_app(object);
  delete self->launch_token;
  delete self->on_token;
  // Chaining up lets GtkApplication release what it holds itself.
  G_OBJECT_CLASS(token_application_parent_class)->finalize(object);
}

// In the running instance, before it handles a second launch (activate, open, an action).
void token_application_before_emit(GApplication* application, GVariant* platform_data) {
  G_APPLICATION_CLASS(token_application_parent_class)->before_emit(application, platform_data);
  TokenApplication* self = token_app(application);
  // An empty on_token is skipped, as calling an empty std::function would throw.
  if (auto token = activation_token_of(platform_data); token && *self->on_token) {
    (*self->on_token)(std::move(*token));
  }
}

// In a second launch, when it hands itself over to the running instance.
void token_application_add_platform_data(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(token_application_parent_class)->add_platform_data(application, builder);
  TokenApplication* self = token_app(application);
  if (!self->launch_token->empty()) {
    // The builder takes over the floating string variant, so nothing is freed here.
    g_variant_builder_add(builder, "{sv}", kActivationTokenKey,
                          g_variant_new_string(self->launch_token->c_str()));
  }
}

void token_application_class_init(TokenApplicationClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = token_application_finalize;
  G_APPLICATION_CLASS(klass)->before_emit = token_application_before_emit;
  G_APPLICATION_CLASS(klass)->add_platform_data = token_application_add_platform_data;
}

std::optional<std::string> non_empty(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> activation_token_of(GVariant* platform_data) {
  if (platform_data == nullptr || !g_variant_is_of_type(platform_data, G_VARIANT_TYPE_VARDICT)) {
    return std::nullopt;
  }
  for (const char* key : {kActivationTokenKey, kStartupIdKey}) {
    const gchar* text = nullptr;
    // "&s" borrows the text from the variant, and non_empty copies it. A missing key, a value of
    // another type or an empty string moves on to the next key.
    if (g_variant_lookup(platform_data, key, "&s", &text)) {
      if (auto token = non_empty(text)) return token;
    }
  }
  return std::nullopt;
}

std::optional<std::string> take_launch_token() {
  // The copy is made before unsetenv, which may invalidate the pointer from getenv.
  auto token = non_empty(std::getenv("XDG_ACTIVATION_TOKEN"));
  unsetenv("XDG_ACTIVATION_TOKEN");
  if (!token) token = non_empty(std::getenv("DESKTOP_STARTUP_ID"));
  return token;
}

GtkApplication* application_with_tokens(const char* id, GApplicationFlags flags,
                                        std::optional<std::string> launch_token,
                                        std::function<void(std::string)> on_token) {
  // The caller owns the returned reference.
  auto* application = static_cast<GtkApplication*>(g_object_new(
      token_application_get_type(), "application-id", id, "flags", flags, nullptr));
  TokenApplication* self = token_app(application);
  *self->launch_token = launch_token.value_or("");
  *self->on_token = std::move(on_token);
  return application;
}

void present_for_activation(GtkWindow* window, const Activation& activation) {
  guint32 time = activation.time;
  if (activation.token) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    // One build can hold both backends, so the display in use is checked at run time.
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      gdk_wayland_display_set_startup_notification_id(display, activation.token->c_str());
    }
#endif
    gtk_window_set_startup_id(window, activation.token->c_str());
  }
#ifdef GDK_WINDOWING_X11
  // A real event time is kept; only GDK_CURRENT_TIME (0) is replaced.
  if (time == GDK_CURRENT_TIME && GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
    // Asking for the server's time needs a GdkWindow, which a window not yet shown lacks until it
    // is realized.
    gtk_widget_realize(GTK_WIDGET(window));
    time = gdk_x11_get_server_time(gtk_widget_get_window(GTK_WIDGET(window)));
  }
#endif
  gtk_window_present_with_time(window, time);
}

}  // namespace hourglade::gtk
