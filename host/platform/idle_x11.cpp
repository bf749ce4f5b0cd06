/*
 * Answers how long the X display has gone without input, through the MIT-SCREEN-SAVER extension.
 * The first query opens the connection, and later queries reuse it under one mutex until the
 * destructor releases it.
 */
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

#include "platform/idle_backends.h"

namespace hourglade {

namespace {

class X11IdleSource final : public IdleSource {
 public:
  explicit X11IdleSource(std::string display_name) : display_name_(std::move(display_name)) {}
  ~X11IdleSource() override {
    if (info_) XFree(info_);
    if (display_) XCloseDisplay(display_);
  }

  // No display, or one without the extension, is `never`; a query the server refuses is
  // `failed`.
  IdleReading idle_time() override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::unexpected(IdleFailure::never);
    if (!XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_)) {
      return std::unexpected(IdleFailure::failed);
    }
    return std::chrono::milliseconds(info_->idle);
  }

 private:
  bool open() {
    // Both pointers are set only once the extension has been confirmed, so together they mean
    // ready. After a failure the next call tries the unfinished steps again, keeping a display
    // that did open.
    if (display_ && info_) return true;
    // A null name makes Xlib take the display from the DISPLAY environment variable.
    if (!display_) display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (!display_) return false;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(display_, &event_base, &error_base)) return false;
    if (!info_) info_ = XScreenSaverAllocInfo();
    return info_ != nullptr;
  }

  std::string display_name_;
  std::mutex mutex_;
  Display* display_ = nullptr;
  XScreenSaverInfo* info_ = nullptr;
};

}  // namespace

std::shared_ptr<IdleSource> make_x11_idle_source(std::string display_name) {
  return std::make_shared<X11IdleSource>(std::move(display_name));
}

}  // namespace hourglade
