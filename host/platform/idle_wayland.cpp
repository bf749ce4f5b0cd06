// Idle time from the compositor's idle notices: ext-idle-notify-v1 (newer wlroots, KWin), else
// KDE's older org_kde_kwin_idle (sway 1.7, KWin 5). Both say "idle after N ms" and "resumed".
//
// The guard needs the time without input. ext_idle_notifier_v1 version 2 has a notification of
// input alone (get_input_idle_notification); its version 1 notification and org_kde_kwin_idle
// honour idle inhibitors, so a window that keeps the screen on (a playing video, a call) reads
// as constant input there. Where only those are offered they are still used (there is nothing
// better on such a compositor) and the log says so once. The other desktops' sources count
// input alone: Mutter's IdleMonitor.GetIdletime is the time since its last input event (an
// idle inhibitor of the session only holds back its idle watches, though its end restarts the
// count as if it were input); KWin's version 2 notifications ignore inhibitors, and Plasma's
// org.freedesktop.ScreenSaver does not give the idle time on Wayland at all.
//
// Two parts share a connection, the toolkit's when given it:
// - WaylandIdleConnection binds the registry, the seat and the idle managers once, on an event
//   queue of its own, and keeps them for as long as it lives. The registry and org_kde_kwin_idle
//   have no destructor request and a seat bound below version 5 cannot be released, so each of
//   them bound again would stay in the compositor until the connection closes: the globals are
//   bound once per connection, not once per source.
// - WaylandIdleSource asks for one notification on an event queue of its own, so that its
//   events are never dispatched by the toolkit's main loop, and destroys it when dropped. A
//   reader thread of its own reads and dispatches that queue (through libwayland's
//   prepare/read protocol, which lets several threads read one connection), so the notices are
//   handled as they come whether or not the monitor is asking; the monitor's thread only reads
//   the state under the lock.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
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

// wl_seat.release, the seat's destructor request, came with version 5.
constexpr std::uint32_t kSeatReleaseVersion = 5;
// ext_idle_notifier_v1.get_input_idle_notification came with version 2.
constexpr std::uint32_t kInputIdleVersion = 2;

}  // namespace

// What a notification's events are handed to.
class IdleNoticeSink {
 public:
  virtual void idled() = 0;
  virtual void resumed() = 0;

 protected:
  ~IdleNoticeSink() = default;
};

// One notification on the connection: whichever protocol the compositor offers.
struct WaylandIdleNotification {
  ext_idle_notification_v1* ext = nullptr;
  org_kde_kwin_idle_timeout* kde = nullptr;
  const char* protocol = nullptr;  // the manager's interface name, for the log

  explicit operator bool() const { return ext || kde; }
  void destroy() {
    if (ext) ext_idle_notification_v1_destroy(ext);
    if (kde) org_kde_kwin_idle_timeout_release(kde);
    ext = nullptr;
    kde = nullptr;
  }
};

class WaylandIdleConnection {
 public:
  explicit WaylandIdleConnection(wl_display* shared) {
    display_ = shared;
    if (!display_) {
      const char* name = std::getenv("WAYLAND_DISPLAY");
      if (name && *name) display_ = wl_display_connect(nullptr);
      owns_display_ = display_ != nullptr;
    }
    if (display_) bind_globals();
  }

  ~WaylandIdleConnection() {
    if (notifier_) ext_idle_notifier_v1_destroy(notifier_);
    // org_kde_kwin_idle has no destructor request: only the proxy goes.
    if (kde_idle_) org_kde_kwin_idle_destroy(kde_idle_);
    if (seat_ && wl_proxy_get_version(reinterpret_cast<wl_proxy*>(seat_)) >= kSeatReleaseVersion) {
      wl_seat_release(seat_);
    } else if (seat_) {
      wl_seat_destroy(seat_);
    }
    if (registry_) wl_registry_destroy(registry_);
    if (wrapper_) wl_proxy_wrapper_destroy(wrapper_);
    if (display_ && !broken_) wl_display_flush(display_);
    if (queue_) wl_event_queue_destroy(queue_);
    if (owns_display_) wl_display_disconnect(display_);
  }

  WaylandIdleConnection(const WaylandIdleConnection&) = delete;
  WaylandIdleConnection& operator=(const WaylandIdleConnection&) = delete;

  wl_display* display() const { return display_; }

  bool broken() {
    std::lock_guard lock(mutex_);
    return broken_ || !display_ || wl_display_get_error(display_) != 0;
  }

  // Asks for a notification after `timeout` without input, its events on `queue`, with the
  // events handed to `sink`. None without a seat or either protocol.
  WaylandIdleNotification notify(wl_event_queue* queue, std::chrono::milliseconds timeout,
                                 IdleNoticeSink* sink) {
    std::lock_guard lock(mutex_);
    WaylandIdleNotification notification;
    if (!display_ || broken_) return notification;
    // Globals announced since the last source (a seat that came later) are bound now.
    if (wl_display_dispatch_queue_pending(display_, queue_) < 0) {
      broken_ = true;
      return notification;
    }
    if (!seat_) return notification;
    const auto ms = static_cast<std::uint32_t>(timeout.count());
    if (notifier_) {
      auto* manager = on_queue(notifier_, queue);
      const bool input_only =
          wl_proxy_get_version(reinterpret_cast<wl_proxy*>(notifier_)) >= kInputIdleVersion;
      notification.ext =
          input_only ? ext_idle_notifier_v1_get_input_idle_notification(manager, ms, seat_)
                     : ext_idle_notifier_v1_get_idle_notification(manager, ms, seat_);
      wl_proxy_wrapper_destroy(manager);
      if (!input_only) say_inhibitors_count(ext_idle_notifier_v1_interface.name);
      static const ext_idle_notification_v1_listener listener = {
          [](void* data, ext_idle_notification_v1*) { static_cast<IdleNoticeSink*>(data)->idled(); },
          [](void* data, ext_idle_notification_v1*) {
            static_cast<IdleNoticeSink*>(data)->resumed();
          },
      };
      ext_idle_notification_v1_add_listener(notification.ext, &listener, sink);
      notification.protocol = input_only ? "ext_idle_notifier_v1 (version 2, input alone)"
                                         : ext_idle_notifier_v1_interface.name;
    } else if (kde_idle_) {
      auto* manager = on_queue(kde_idle_, queue);
      notification.kde = org_kde_kwin_idle_get_idle_timeout(manager, seat_, ms);
      wl_proxy_wrapper_destroy(manager);
      static const org_kde_kwin_idle_timeout_listener listener = {
          [](void* data, org_kde_kwin_idle_timeout*) { static_cast<IdleNoticeSink*>(data)->idled(); },
          [](void* data, org_kde_kwin_idle_timeout*) {
            static_cast<IdleNoticeSink*>(data)->resumed();
          },
      };
      org_kde_kwin_idle_timeout_add_listener(notification.kde, &listener, sink);
      notification.protocol = org_kde_kwin_idle_interface.name;
      say_inhibitors_count(org_kde_kwin_idle_interface.name);
    }
    return notification;
  }

 private:
  // A wrapper of the manager whose new objects land on the given queue; the caller destroys it.
  template <class Proxy>
  static Proxy* on_queue(Proxy* manager, wl_event_queue* queue) {
    auto* wrapper = static_cast<Proxy*>(wl_proxy_create_wrapper(manager));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    return wrapper;
  }

  void say_inhibitors_count(const char* protocol) {
    if (said_inhibitors_count_) return;
    said_inhibitors_count_ = true;
    std::fprintf(stderr,
                 "idle time: the compositor's %s counts a window that keeps the screen on (a "
                 "video, a call) as input; it offers no idle notice of input alone\n",
                 protocol);
  }

  void bind_globals() {
    queue_ = wl_display_create_queue(display_);
    wrapper_ = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
    if (!queue_ || !wrapper_) {
      broken_ = true;
      return;
    }
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper_), queue_);
    registry_ = wl_display_get_registry(wrapper_);
    static const wl_registry_listener registry_listener = {on_global, on_global_remove};
    wl_registry_add_listener(registry_, &registry_listener, this);
    if (wl_display_roundtrip_queue(display_, queue_) < 0) broken_ = true;
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t version) {
    auto* self = static_cast<WaylandIdleConnection*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
      // Version 5 where offered, so that the seat can be released again.
      const std::uint32_t bound = std::min(version, kSeatReleaseVersion);
      self->seat_ =
          static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, bound));
    } else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 &&
               !self->notifier_) {
      // Version 2 where offered, for the notification of input alone.
      self->notifier_ = static_cast<ext_idle_notifier_v1*>(wl_registry_bind(
          registry, name, &ext_idle_notifier_v1_interface, std::min(version, kInputIdleVersion)));
    } else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0 && !self->kde_idle_) {
      self->kde_idle_ = static_cast<org_kde_kwin_idle*>(
          wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  std::mutex mutex_;
  wl_display* display_ = nullptr;
  bool owns_display_ = false;
  bool broken_ = false;
  bool said_inhibitors_count_ = false;
  wl_event_queue* queue_ = nullptr;
  wl_display* wrapper_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  ext_idle_notifier_v1* notifier_ = nullptr;
  org_kde_kwin_idle* kde_idle_ = nullptr;
};

namespace {

class WaylandIdleSource final : public IdleSource, private IdleNoticeSink {
 public:
  explicit WaylandIdleSource(std::shared_ptr<WaylandIdleConnection> connection)
      : connection_(std::move(connection)), notices_(kNoticeTimeout) {
    if (connection_ && connection_->display()) start();
  }

  ~WaylandIdleSource() override {
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
      reader_.join();
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    notification_.destroy();
    if (queue_) {
      if (!broken_) wl_display_flush(connection_->display());
      wl_event_queue_destroy(queue_);
    }
  }

  IdleReading idle_time() override {
    std::lock_guard lock(mutex_);
    if (!listening_ || broken_) return std::unexpected(IdleFailure::never);
    return notices_.since_last_input(IdleNotices::Clock::now());
  }


 private:
  void idled() override {
    std::lock_guard lock(mutex_);
    notices_.idled(IdleNotices::Clock::now());
  }
  void resumed() override {
    std::lock_guard lock(mutex_);
    notices_.resumed();
  }

  // Asks for the notices and starts the reader. Without a seat or either protocol the source
  // stays silent (`never`).
  void start() {
    wl_display* display = connection_->display();
    queue_ = wl_display_create_queue(display);
    if (!queue_) return;
    notification_ = connection_->notify(queue_, kNoticeTimeout, this);
    if (!notification_) return;
    // The compositor has taken the request once a round trip has come back: an error there
    // (a protocol error, the connection gone) shows before the source is used.
    if (wl_display_roundtrip_queue(display, queue_) < 0) {
      broken_ = true;
      return;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return;
    listening_ = true;
    reader_ = std::thread([this] { read_notices(); });
    // Which protocol serves the idle time: the first thing to know when it seems wrong.
    std::fprintf(stderr, "idle time from the compositor's %s\n", notification_.protocol);
  }

  void mark_broken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

  // Until woken through wake_fd_: wait for the connection to have data, read it (with any
  // other thread reading the same connection) and dispatch this source's queue.
  void read_notices() {
    wl_display* display = connection_->display();
    const int wayland_fd = wl_display_get_fd(display);
    for (;;) {
      while (wl_display_prepare_read_queue(display, queue_) != 0) {
        if (wl_display_dispatch_queue_pending(display, queue_) < 0) return mark_broken();
      }
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return mark_broken();
      }
      pollfd fds[2] = {{wayland_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) {
        wl_display_cancel_read(display);
        continue;
      }
      if (ready < 0 || (fds[0].revents & (POLLERR | POLLHUP))) {
        wl_display_cancel_read(display);
        return mark_broken();
      }
      if (fds[1].revents & POLLIN) {
        wl_display_cancel_read(display);
        return;
      }
      if (!(fds[0].revents & POLLIN)) {
        wl_display_cancel_read(display);
        continue;
      }
      if (wl_display_read_events(display) < 0) return mark_broken();
      if (wl_display_dispatch_queue_pending(display, queue_) < 0) return mark_broken();
    }
  }

  std::shared_ptr<WaylandIdleConnection> connection_;
  wl_event_queue* queue_ = nullptr;
  WaylandIdleNotification notification_;
  int wake_fd_ = -1;
  std::thread reader_;

  std::mutex mutex_;  // guards what follows once the reader runs
  IdleNotices notices_;
  bool listening_ = false;
  bool broken_ = false;
};

}  // namespace

std::shared_ptr<WaylandIdleConnection> connect_wayland_idle(wl_display* display) {
  return std::make_shared<WaylandIdleConnection>(display);
}

bool wayland_idle_connection_broken(WaylandIdleConnection& connection) {
  return connection.broken();
}

std::shared_ptr<IdleSource> make_wayland_idle_source(
    std::shared_ptr<WaylandIdleConnection> connection) {
  return std::make_shared<WaylandIdleSource>(std::move(connection));
}

std::shared_ptr<IdleSource> make_wayland_idle_source(wl_display* display) {
  return make_wayland_idle_source(connect_wayland_idle(display));
}

}  // namespace hourglade
