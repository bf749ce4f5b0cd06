#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

#include "platform/idle_backends.h"

namespace hourglade {

namespace {

class X11IdleSource final : public IdleSource {
 public:
  ~X11IdleSource() override {
    if (info_) XFree(info_);
    if (display_) XCloseDisplay(display_);
  }

  std::optional<std::chrono::milliseconds> idle_time() override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    if (!XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_)) {
      return std::nullopt;
    }
    return std::chrono::milliseconds(info_->idle);
  }

 private:
  bool open() {
    if (display_ && info_) return true;
    if (!display_) display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(display_, &event_base, &error_base)) return false;
    if (!info_) info_ = XScreenSaverAllocInfo();
    return info_ != nullptr;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  XScreenSaverInfo* info_ = nullptr;
};

}  // namespace

std::shared_ptr<IdleSource> make_x11_idle_source() { return std::make_shared<X11IdleSource>(); }

}  // namespace hourglade
