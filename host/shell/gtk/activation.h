// Bringing the window forward with the activation token of the user's action.
//
// On Wayland a window may take the focus only with an xdg-activation token made for the action
// that asked for it; without one the compositor marks it as wanting attention and leaves it
// behind. Tokens come three ways: the environment of a launch (XDG_ACTIVATION_TOKEN, or
// DESKTOP_STARTUP_ID, which X11 uses for startup notification and some launchers fill with the
// token), a second launch that hands its own to the running instance in GApplication's
// platform data ("activation-token" or "desktop-startup-id"), and the tray's panel, which calls
// the item's ProvideXdgActivationToken before Activate. The newest token is kept until the
// window is next presented, and presenting uses it up: on X11 it is the window's startup id
// (which also ends the launch's startup notification), on Wayland also the display's startup
// notification id, which GTK hands to the compositor when it focuses the window. X11 window
// managers weigh the time of the input event instead: the tray menu's events carry it.
//
// Thread-safety: event-loop thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace hourglade::gtk {

// The token in a launch's platform data: "activation-token" first, then
// "desktop-startup-id"; none when neither holds a non-empty string.
std::optional<std::string> activation_token_of(GVariant* platform_data);

// The token this process was launched with, taken out of the environment so that the programs
// the app starts do not inherit it (X11's DESKTOP_STARTUP_ID is left for GDK, which reads and
// clears it itself).
std::optional<std::string> take_launch_token();

// A GtkApplication that passes this process's launch token to the running instance when it is
// a second launch, and hands every token that a launch passes to it to on_token.
GtkApplication* application_with_tokens(const char* id, GApplicationFlags flags,
                                        std::optional<std::string> launch_token,
                                        std::function<void(std::string)> on_token);

// What the user's action that asks for the window hands over: its token, and on X11 the time
// of its input event (the click on a menu entry), GDK_CURRENT_TIME when it tells none.
struct Activation {
  std::optional<std::string> token;
  guint32 time = GDK_CURRENT_TIME;
};

// Presents the window (un-hidden, raised, focused) with the activation's token when there is
// one. On X11 it is presented with the time of the action's input event; where the action
// tells none (the item's Activate, a notification's click, a second launch), with the X
// server's time as the request arrives, which is the moment of the user's action give or
// take the bus's delivery. X11 window managers (marco, muffin, xfwm4) give the focus only
// to a window presented with a time later than the user's last input elsewhere; without
// one GTK falls back on the app's own last input, which an app in the tray has not had.
void present_for_activation(GtkWindow* window, const Activation& activation);

}  // namespace hourglade::gtk
