// Idle time from the compositor's idle notices: ext-idle-notify-v1 (newer wlroots, KWin), else
// KDE's older org_kde_kwin_idle (sway 1.7, KWin 5). Both say "idle after N ms" and "resumed".
//
// The source shares the toolkit's Wayland connection when given it, on an event queue of its
// own, so that its events are never dispatched by the toolkit's main loop. A reader thread of
// its own reads and dispatches that queue (through libwayland's prepare/read protocol, which
// lets several threads read one connection), so the notices are handled as they come whether
// or not the monitor is asking; the monitor's thread only reads the state under the lock.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"
#include "platform/idle_backends.h"
#include "platform/idle_notices.h"

namespace hourglade {

namespace {

// The notice comes this long after the last input. Short, so that "active" (counted as no
// time at all) is never more than a second off; each pause in the user's input of a second or
// more costs one notice and one resume.
constexpr std::chrono::milliseconds kNoticeTimeout{1'000};

class WaylandIdleSource final : public IdleSource {
 public:
  explicit WaylandIdleSource(wl_display* shared) : notices_(kNoticeTimeout) {
    display_ = shared;
    if (!display_) {
      const char* name = std::getenv("WAYLAND_DISPLAY");
      if (name && *name) display_ = wl_display_connect(nullptr);
      owns_display_ = display_ != nullptr;
    }
    if (display_) start();
  }

  ~WaylandIdleSource() override {
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
      reader_.join();
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    if (notification_) ext_idle_notification_v1_destroy(notification_);
    if (notifier_) ext_idle_notifier_v1_destroy(notifier_);
    if (kde_timeout_) org_kde_kwin_idle_timeout_release(kde_timeout_);
    if (kde_idle_) org_kde_kwin_idle_destroy(kde_idle_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (wrapper_) wl_proxy_wrapper_destroy(wrapper_);
    if (display_ && !broken_) wl_display_flush(display_);
    if (queue_) wl_event_queue_destroy(queue_);
    if (owns_display_) wl_display_disconnect(display_);
  }

  IdleReading idle_time() override {
    std::lock_guard lock(mutex_);
    if (!listening_ || broken_) return std::unexpected(IdleFailure::never);
    return notices_.since_last_input(IdleNotices::Clock::now());
  }

 private:
  // Binds the seat and an idle manager, asks for the notices and starts the reader. Without a
  // seat or either protocol the source stays silent (`never`).
  void start() {
    queue_ = wl_display_create_queue(display_);
    wrapper_ = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
    if (!queue_ || !wrapper_) return;
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper_), queue_);
    registry_ = wl_display_get_registry(wrapper_);
    static const wl_registry_listener registry_listener = {on_global, on_global_remove};
    wl_registry_add_listener(registry_, &registry_listener, this);
    if (wl_display_roundtrip_queue(display_, queue_) < 0) {
      broken_ = true;
      return;
    }
    if (!seat_) return;
    const auto timeout = static_cast<std::uint32_t>(kNoticeTimeout.count());
    if (notifier_) {
      notification_ = ext_idle_notifier_v1_get_idle_notification(notifier_, timeout, seat_);
      static const ext_idle_notification_v1_listener listener = {
          [](void* self, ext_idle_notification_v1*) {
            static_cast<WaylandIdleSource*>(self)->idled();
          },
          [](void* self, ext_idle_notification_v1*) {
            static_cast<WaylandIdleSource*>(self)->resumed();
          },
      };
      ext_idle_notification_v1_add_listener(notification_, &listener, this);
    } else if (kde_idle_) {
      kde_timeout_ = org_kde_kwin_idle_get_idle_timeout(kde_idle_, seat_, timeout);
      static const org_kde_kwin_idle_timeout_listener listener = {
          [](void* self, org_kde_kwin_idle_timeout*) {
            static_cast<WaylandIdleSource*>(self)->idled();
          },
          [](void* self, org_kde_kwin_idle_timeout*) {
            static_cast<WaylandIdleSource*>(self)->resumed();
          },
      };
      org_kde_kwin_idle_timeout_add_listener(kde_timeout_, &listener, this);
    } else {
      return;
    }
    // The compositor has taken the request once a round trip has come back: an error there
    // (a protocol error, the connection gone) shows before the source is used.
    if (wl_display_roundtrip_queue(display_, queue_) < 0) {
      broken_ = true;
      return;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return;
    listening_ = true;
    reader_ = std::thread([this] { read_notices(); });
    // Which protocol serves the idle time: the first thing to know when it seems wrong.
    std::fprintf(stderr, "idle time from the compositor's %s\n",
                 notifier_ ? ext_idle_notifier_v1_interface.name : org_kde_kwin_idle_interface.name);
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t) {
    auto* self = static_cast<WaylandIdleSource*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 &&
               !self->notifier_) {
      self->notifier_ = static_cast<ext_idle_notifier_v1*>(
          wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
    } else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0 && !self->kde_idle_) {
      self->kde_idle_ = static_cast<org_kde_kwin_idle*>(
          wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  void idled() {
    std::lock_guard lock(mutex_);
    notices_.idled(IdleNotices::Clock::now());
  }
  void resumed() {
    std::lock_guard lock(mutex_);
    notices_.resumed();
  }
  void mark_broken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

  // Until woken through wake_fd_: wait for the connection to have data, read it (with any
  // other thread reading the same connection) and dispatch this source's queue.
  void read_notices() {
    const int wayland_fd = wl_display_get_fd(display_);
    for (;;) {
      while (wl_display_prepare_read_queue(display_, queue_) != 0) {
        if (wl_display_dispatch_queue_pending(display_, queue_) < 0) return mark_broken();
      }
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return mark_broken();
      }
      pollfd fds[2] = {{wayland_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) {
        wl_display_cancel_read(display_);
        continue;
      }
      if (ready < 0 || (fds[0].revents & (POLLERR | POLLHUP))) {
        wl_display_cancel_read(display_);
        return mark_broken();
      }
      if (fds[1].revents & POLLIN) {
        wl_display_cancel_read(display_);
        return;
      }
      if (!(fds[0].revents & POLLIN)) {
        wl_display_cancel_read(display_);
        continue;
      }
      if (wl_display_read_events(display_) < 0) return mark_broken();
      if (wl_display_dispatch_queue_pending(display_, queue_) < 0) return mark_broken();
    }
  }

  wl_display* display_ = nullptr;
  bool owns_display_ = false;
  wl_event_queue* queue_ = nullptr;
  wl_display* wrapper_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  ext_idle_notifier_v1* notifier_ = nullptr;
  ext_idle_notification_v1* notification_ = nullptr;
  org_kde_kwin_idle* kde_idle_ = nullptr;
  org_kde_kwin_idle_timeout* kde_timeout_ = nullptr;
  int wake_fd_ = -1;
  std::thread reader_;

  std::mutex mutex_;  // guards what follows once the reader runs
  IdleNotices notices_;
  bool listening_ = false;
  bool broken_ = false;
};

}  // namespace

std::shared_ptr<IdleSource> make_wayland_idle_source(wl_display* display) {
  return std::make_shared<WaylandIdleSource>(display);
}

}  // namespace hourglade
