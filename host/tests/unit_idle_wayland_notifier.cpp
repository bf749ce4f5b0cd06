// The Wayland idle source against a small compositor made with libwayland-server: a seat and
// ext_idle_notifier_v1 at the version a test gives, on a socket pair. It shows which
// notification the source asks for (input only where version 2 is offered), and how many of
// the client's objects the compositor holds.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client-core.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ext-idle-notify-v1-server-protocol.h"
#include "platform/idle_backends.h"

namespace hourglade {
namespace {

using namespace std::chrono_literals;

// Runs a libwayland-server display on its own thread and holds the client end of the same
// connection, so a test plays both sides in one process. Server objects are not locked: once the
// thread runs, tests reach them only by posting work through run(), and the destructor touches
// them again only after the join. Anything built on client() has to be gone before this object is,
// which is why tests declare it first.
class FakeCompositor {
 public:
  // notifier_version 0: no ext_idle_notifier_v1 at all.
  explicit FakeCompositor(std::uint32_t notifier_version) {
    display_ = wl_display_create();
    // `this` becomes the global's user data; libwayland hands it to the bind callback as `data`,
    // which is how the static callbacks find their compositor.
    wl_global_create(display_, &wl_seat_interface, 7, this, bind_seat);
    if (notifier_version > 0) {
      wl_global_create(display_, &ext_idle_notifier_v1_interface,
                       static_cast<int>(notifier_version), this, bind_notifier);
    }
    int fds[2];
    // Each end passes to one library: the server client closes fds[0] and the client display
    // closes fds[1]. That is why the destructor closes only the eventfd.
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    server_client_ = wl_client_create(display_, fds[0]);
    client_ = wl_display_connect_to_fd(fds[1]);
    // Lets other threads end the loop's wait early. It is non-blocking, so a read with nothing
    // pending returns instead of stalling the compositor's thread.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake_source_ = wl_event_loop_add_fd(
        wl_display_get_event_loop(display_), wake_, WL_EVENT_READABLE,
        [](int fd, std::uint32_t, void*) {
          // Reading resets the eventfd's counter. Without it the descriptor would stay readable
          // and the loop would spin; the value itself does not matter.
          std::uint64_t value;
          [[maybe_unused]] const auto got = read(fd, &value, sizeof value);
          return 0;
        },
        nullptr);
    // Started last, so the setup above needs no locking. The members declared after thread_ are
    // ready too, because they are initialised before the constructor's body runs.
    thread_ = std::thread([this] {
      while (!stop_) {
        // Events queued by posted work, such as idled, leave here on the next pass. Flushing
        // before the dispatch matters, since the dispatch may then wait up to 100 ms.
        wl_display_flush_clients(display_);
        wl_event_loop_dispatch(wl_display_get_event_loop(display_), 100);
        run_posted();
      }
    });
  }

  ~FakeCompositor() {
    if (client_) wl_display_disconnect(client_);
    // Set before the wake, so the woken loop finds it at its next check and the join need not wait
    // out the dispatch timeout.
    stop_ = true;
    wake();
    thread_.join();
    // The display frees neither its clients nor the event sources added to its loop.
    wl_event_source_remove(wake_source_);
    // Destroying a client destroys its resources, which runs the handler that edits
    // notifications_; the members must still be alive here.
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    close(wake_);
  }

  wl_display* client() const { return client_; }

  std::vector<std::string> requests() {
    // Requests are recorded on the compositor's thread while the test reads them, so the caller
    // gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The client's objects the compositor holds (the display object itself included).
  int objects() {
    int count = 0;
    // The count can live on this stack frame because run() returns only after the iteration has
    // finished.
    run([&] {
      wl_client_for_each_resource(
          server_client_,
          [](wl_resource*, void* data) {
            ++*static_cast<int*>(data);
            return WL_ITERATOR_CONTINUE;
          },
          &count);
    });
    return count;
  }

  // Sends idled on every notification.
  void send_idled() {
    run([&] {
      for (wl_resource* notification : notifications_) ext_idle_notification_v1_send_idled(notification);
    });
  }

 private:
  // Runs fn on the compositor's thread and waits for it.
  template <class Fn>
  void run(Fn fn) {
    // The posted function refers to `fn` and `done` on this stack frame, so leaving before `done`
    // is set would leave it with dangling references. Calling run() from the compositor's own
    // thread would wait forever, as that thread has to do the work.
    std::atomic<bool> done = false;
    {
      std::lock_guard lock(mutex_);
      posted_.push_back([&] {
        fn();
        done = true;
      });
    }
    wake();
    while (!done) std::this_thread::sleep_for(1ms);
  }
  void run_posted() {
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard lock(mutex_);
      // The batch is taken out under the lock and run without it, so a posted function may itself
      // take the mutex, and other threads can post meanwhile.
      posted.swap(posted_);
    }
    for (auto& fn : posted) fn();
  }
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
  }
  void record(const char* request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  static void bind_seat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    // Static because libwayland keeps the pointer to this table, not a copy. The pointer, keyboard
    // and touch requests do nothing; only release acts.
    static const struct wl_seat_interface seat = {
        [](wl_client*, wl_resource*, std::uint32_t) {},
        [](wl_client*, wl_resource*, std::uint32_t) {},
        [](wl_client*, wl_resource*, std::uint32_t) {},
        [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
    };
    wl_resource* resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(resource, &seat, data, nullptr);
  }

  static void bind_notifier(wl_client* client, void* data, std::uint32_t version,
                            std::uint32_t id) {
    // The two get requests differ here only in the name they record; the timeout and the seat the
    // client passes are ignored, so idled comes only when a test sends it.
    static const struct ext_idle_notifier_v1_interface notifier = {
        [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
        [](wl_client* client, wl_resource* resource, std::uint32_t id, std::uint32_t,
           wl_resource*) { self(resource)->notification(client, resource, id, "get_idle_notification"); },
        [](wl_client* client, wl_resource* resource, std::uint32_t id, std::uint32_t,
           wl_resource*) {
          self(resource)->notification(client, resource, id, "get_input_idle_notification");
        },
    };
    wl_resource* resource =
        wl_resource_create(client, &ext_idle_notifier_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(resource, &notifier, data, nullptr);
  }
  static FakeCompositor* self(wl_resource* resource) {
    return static_cast<FakeCompositor*>(wl_resource_get_user_data(resource));
  }

  void notification(wl_client* client, wl_resource* manager, std::uint32_t id, const char* how) {
    // Recorded before the object exists, so the list shows the requests in the order they were
    // dispatched.
    record(how);
    static const struct ext_idle_notification_v1_interface notification = {
        [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
    };
    // A new object takes the version of the manager that made it, as Wayland requires.
    wl_resource* resource = wl_resource_create(client, &ext_idle_notification_v1_interface,
                                               wl_resource_get_version(manager), id);
    // Runs both when the client destroys the notification and when the whole client goes, so
    // send_idled() never meets a freed resource.
    wl_resource_set_implementation(resource, &notification, this, [](wl_resource* gone) {
      auto* compositor = self(gone);
      std::erase(compositor->notifications_, gone);
    });
    notifications_.push_back(resource);
  }

  wl_display* display_ = nullptr;
  wl_client* server_client_ = nullptr;
  wl_display* client_ = nullptr;
  int wake_ = -1;
  wl_event_source* wake_source_ = nullptr;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::function<void()>> posted_;
  std::vector<wl_resource*> notifications_;  // the compositor's thread only
};

template <class Condition>
bool eventually(Condition condition) {
  // Polls for about 2 s (200 waits of 10 ms), then checks one last time, so a condition that comes
  // true during the final wait still counts.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(WaylandIdleNotifier, VersionTwoGivesTheInputOnlyNotificationThatIgnoresInhibitors) {
  FakeCompositor compositor(2);
  ASSERT_NE(compositor.client(), nullptr);
  auto idle = make_wayland_idle_source(compositor.client());
  const IdleReading first = idle->idle_time();
  ASSERT_TRUE(first);
  EXPECT_EQ(compositor.requests(), std::vector<std::string>{"get_input_idle_notification"});

  // The notice counts: from then on the reading is at least the notice's timeout.
  compositor.send_idled();
  // Polled because idled crosses the socket: the compositor's next flush sends it, and the client
  // has to read it before the reading can change.
  EXPECT_TRUE(eventually([&] {
    const IdleReading reading = idle->idle_time();
    return reading && *reading >= 1000ms;
  }));
}

TEST(WaylandIdleNotifier, VersionOneIsKeptAndSaysOnceThatInhibitorsCountAsInput) {
  FakeCompositor compositor(1);
  ASSERT_NE(compositor.client(), nullptr);
  // One connection serves the three sources below; each asks for its own notification, but the
  // note about inhibitors must appear once.
  auto connection = connect_wayland_idle(compositor.client());
  ::testing::internal::CaptureStderr();
  for (int source = 0; source < 3; ++source) {
    EXPECT_TRUE(make_wayland_idle_source(connection)->idle_time()) << "no better source there";
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(compositor.requests(), std::vector<std::string>(3, "get_idle_notification"));
  const std::string note = "counts a window that keeps the screen on";
  const auto first = log.find(note);
  EXPECT_NE(first, std::string::npos) << log;
  // If the note is missing, `first` is npos and `first + 1` wraps to 0, so this search finds
  // nothing either and only the check above fails.
  EXPECT_EQ(log.find(note, first + 1), std::string::npos) << "said once:\n" << log;
}

TEST(WaylandIdleNotifier, SourcesMadeAndDroppedLeaveNoObjectsInTheCompositor) {
  FakeCompositor compositor(2);
  ASSERT_NE(compositor.client(), nullptr);
  auto make = system_idle_backends(compositor.client());
  // The source is a temporary, dropped at the end of this statement, so the count below is taken
  // after it is gone and serves as the baseline for the retries.
  ASSERT_TRUE(make(IdleBackend::wayland)->idle_time());
  const int after_first = compositor.objects();
  for (int retry = 0; retry < 5; ++retry) ASSERT_TRUE(make(IdleBackend::wayland)->idle_time());
  EXPECT_EQ(compositor.objects(), after_first);
  // Once nothing uses them, the seat and the manager go too (the registry cannot).
  make = nullptr;
  EXPECT_TRUE(eventually([&] { return compositor.objects() <= after_first - 2; }))
      << compositor.objects() << " of " << after_first << " left";
}

}  // namespace
}  // namespace hourglade
