// The test session's X screen as a user sees it: the app's window, whether it shows, and the
// close request a window manager sends.
#pragma once

// Include after gtest and the program's headers: Xlib defines macros (None, Bool, Status) that
// clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace hourglade::testing {

class XScreen {
 public:
  XScreen() : display_(XOpenDisplay(nullptr)) {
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
  ::Display* display_;
};

}  // namespace hourglade::testing
