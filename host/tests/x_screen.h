// The test session's X screen as a user sees it: the app's window, whether it shows, and the
// close request a window manager sends.
#pragma once

// Include after gtest and the program's headers: Xlib defines macros (None, Bool, Status) that
// clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hourglade::testing {

class XScreen {
 public:
  // The display named by DISPLAY, or the one given (":N").
  explicit XScreen(const char* name = nullptr) : display_(XOpenDisplay(name)) {
    // Windows come and go while the tree is walked; an error about one that vanished must not
    // end the test process (Xlib's default handler exits).
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~XScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The top-level window of the process titled "Hourglade", if any.
  std::optional<Window> app_window(pid_t pid) {
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent_return,
                    &children, &count)) {
      return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      if (window_pid(children[i]) == pid && window_title(children[i]) == "Hourglade") {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    return attributes.map_state == IsViewable;
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // A text property of a window (UTF8_STRING or STRING), if set.
  std::optional<std::string> text_property(Window window, const char* name) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &items, &after, &data) != Success ||
        data == nullptr) {
      return std::nullopt;
    }
    std::string text(reinterpret_cast<char*>(data), items);
    XFree(data);
    return text;
  }

  // The window's size on the screen, without any frame a window manager would add.
  std::optional<std::pair<int, int>> size(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    return std::pair{attributes.width, attributes.height};
  }

  // From now on, sees the requests that clients send to the window manager through the root
  // window (as a window manager does).
  void watch_window_manager_requests() {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  // Whether a request to iconify (minimise) the window has arrived since the watch began.
  bool iconify_requested(Window window) {
    const Atom change_state = XInternAtom(display_, "WM_CHANGE_STATE", False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == change_state &&
          event.xclient.window == window && event.xclient.data.l[0] == IconicState) {
        iconified_.push_back(window);
      }
    }
    for (Window seen : iconified_) {
      if (seen == window) return true;
    }
    return false;
  }

  // Plays the part of a window manager that announces the work area (the screen less its
  // panels) as EWMH has it, the way GDK reads it.
  void announce_work_area(long x, long y, long width, long height) {
    announce_supported({"_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "_NET_NUMBER_OF_DESKTOPS"});
    const Window root = DefaultRootWindow(display_);
    const long desktops[] = {1};
    const long current[] = {0};
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_NUMBER_OF_DESKTOPS", False),
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(desktops), 1);
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_CURRENT_DESKTOP", False),
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(current), 1);
    const long area[] = {x, y, width, height};
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_WORKAREA", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
    XSync(display_, False);
  }

  // Plays the part of a window manager that takes requests to activate a window
  // (_NET_ACTIVE_WINDOW), which carry the time of the input that asked for it. Announce before
  // the app starts: GDK reads what the window manager supports once.
  void announce_window_activation() { announce_supported({"_NET_ACTIVE_WINDOW"}); }
  // Takes back what a window manager was announced to support (the screen is shared by the
  // tests that follow).
  void forget_window_manager() {
    const Window root = DefaultRootWindow(display_);
    XDeleteProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False));
    XDeleteProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTED", False));
    XSync(display_, False);
  }
  // The times of the requests to activate the window since the watch began
  // (watch_window_manager_requests), in order.
  std::vector<long> activation_times(Window window) {
    const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == active) {
        activations_.emplace_back(event.xclient.window, event.xclient.data.l[1]);
      }
    }
    std::vector<long> times;
    for (const auto& [seen, time] : activations_) {
      if (seen == window) times.push_back(time);
    }
    return times;
  }
  // The X server's time now, as a property change on a window of this connection reports it.
  long server_time() {
    const Window root = DefaultRootWindow(display_);
    const Window probe = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, probe, PropertyChangeMask);
    const Atom atom = XInternAtom(display_, "HOURGLADE_TEST_TIME", False);
    XChangeProperty(display_, probe, atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display_, probe, PropertyChangeMask, &event);
    XDestroyWindow(display_, probe);
    return static_cast<long>(event.xproperty.time);
  }

  template <class Pred>
  bool poll(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::optional<long> window_pid(Window window) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display_, "_NET_WM_PID", False);
    if (XGetWindowProperty(display_, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) != Success ||
        data == nullptr) {
      return std::nullopt;
    }
    const long pid = items == 1 ? *reinterpret_cast<long*>(data) : -1;
    XFree(data);
    return pid;
  }
  std::string window_title(Window window) {
    char* name = nullptr;
    if (!XFetchName(display_, window, &name) || name == nullptr) return {};
    std::string title(name);
    XFree(name);
    return title;
  }
  // A window manager's check window and the hints it announces as supported, as EWMH has it.
  void announce_supported(std::vector<const char*> hints) {
    const Window root = DefaultRootWindow(display_);
    const Window check = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom check_atom = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(display_, root, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
    XChangeProperty(display_, check, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
    const char* name = "test-wm";
    XChangeProperty(display_, check, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), 7);
    std::vector<Atom> supported{check_atom};
    for (const char* hint : hints) supported.push_back(XInternAtom(display_, hint, False));
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(supported.data()),
                    static_cast<int>(supported.size()));
    XSync(display_, False);
  }

  ::Display* display_;
  std::vector<Window> iconified_;
  std::vector<std::pair<Window, long>> activations_;
};

}  // namespace hourglade::testing
