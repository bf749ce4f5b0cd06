// The runtime guard through sequences of what it meets: the page's configurations, the user's
// input, time awake and asleep, monitor ticks with every kind of idle reading, the service's
// answers to heartbeats and stops (each outcome, failures, time-outs, with the page or the user
// acting while a request is on the wire), stops from the tray and a quit. A model of the world
// (when the user last gave input, what the page configured, what the service answered) is
// kept beside the guard, and the guard's invariants are checked after every step. A violation
// prints the steps so far and aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "runtime/monitor.h"
#include "runtime/runtime_commands.h"
#include "runtime/session.h"

namespace hourglade {
namespace {

using namespace std::chrono_literals;
using Clock = MonotonicClock;
using Duration = Clock::duration;

constexpr const char* kOrigin = "https://service.test";
constexpr std::int64_t kMaxIdleSeconds = 86'400;

// The service's answers, with what each means for the guarded timer by the service's contract:
// a stop is settled by a 2xx status or "timer_changed"; a heartbeat's timer has ended when its
// outcome says so or the answer is "timer_changed". No answer, a refused token, a missing
// timer or a server failure settles nothing.
struct Answer {
  const char* name;
  bool answered;  // false: no status came (refused, name or TLS failure, time-out)
  long status;
  const char* body;
  bool complete;  // the whole body was read
  bool settles_stop;
  bool ends_heartbeat;
  Duration takes;  // awake time the request takes
};
constexpr Answer kAnswers[] = {
    {"200 alive", true, 200, R"({"data":{"outcome":"alive"}})", true, true, false, 80ms},
    {"200 timer_stopped", true, 200, R"({"data":{"outcome":"timer_stopped"}})", true, true, true,
     80ms},
    {"200 too short", true, 200, R"({"data":{"outcome":"timer_discarded_too_short"}})", true, true,
     true, 80ms},
    {"204 empty", true, 204, "", true, true, false, 80ms},
    {"409 timer_changed", true, 409, R"({"code":"timer_changed"})", true, true, true, 80ms},
    {"401", true, 401, R"({"code":"unauthorized"})", true, false, false, 80ms},
    {"404", true, 404, R"({"code":"not_found"})", true, false, false, 80ms},
    {"500 html", true, 500, "<html>", true, false, false, 80ms},
    {"200 cut off", true, 200, R"({"data":{"outc)", false, true, false, 10s},
    {"502 cut off", true, 502, R"({"co)", false, false, false, 10s},
    {"refused", false, 0, "", true, false, false, 5ms},
    {"time-out", false, 0, "", true, false, false, 10s},
    // Added after the rest, so that the inputs kept meet the answers they were found with.
    {"200 running", true, 200, R"({"data":{"outcome":"running"}})", true, true, false, 80ms},
    {"200 changed", true, 200, R"({"code":"timer_changed","data":{"outcome":"running"}})", true,
     true, true, 80ms},
};

// What the page can configure: timers, tokens and drafts from small sets, so that sequences
// meet the same timer again.
const std::optional<std::string> kTimers[] = {std::nullopt, "t-1", "t-2", "t-3"};
const std::optional<std::string> kTokens[] = {std::nullopt, "tok-a", "tok-b"};
const std::optional<std::string> kDescriptions[] = {std::nullopt, "Writing", "Review"};

struct Fail {
  std::vector<std::string>* steps;
  [[noreturn]] void operator()(const std::string& what) const {
    std::fprintf(stderr, "runtime sequence: invariant broken: %s\nsteps:\n", what.c_str());
    for (const auto& step : *steps) std::fprintf(stderr, "  %s\n", step.c_str());
    std::abort();
  }
};

std::int64_t whole_seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The world beside the guard: the clocks, the user's input and what the page and the service
// did, from which each step's expectations follow.
struct World {
  Clock::time_point awake{Clock::duration(std::chrono::hours(1000))};  // the monotonic clock
  Duration asleep{0};                                                   // total time asleep
  Clock::time_point line() const { return awake + asleep; }

  // The last input: on the monotonic clock (what a desktop's counter sees, which stops while
  // asleep) and on the sleep-inclusive line (the time without input the guard is after).
  Clock::time_point input_awake = awake;
  Clock::time_point input_line = line();
  // The away rule: at its first sample after a sleep, the guard may hold the last input before
  // the sleep, so that the input of the wake (unlocking the screen) does not cancel the idle
  // stop; the hold lasts until the timer changes or a stop settles. The guard cannot tell an
  // input between its last sample and the sleep (a timer started then, say) from the input of
  // the wake, so it may hold the last input it had seen at that sample: in the app at most one
  // tick (5 s) early. The same holds for an input within the counter's tolerance (a second of
  // awake time) of the one the previous sample read: it may be taken for that one.
  // `input_at_last_sample`: the earliest input the guard may take for the last one at its last
  // sample; `counter_at_last_sample`: where that sample's reading put the input (awake clock);
  // `pending_hold`: what the next armed sample may hold; `held`: what it held.
  std::optional<Clock::time_point> input_at_last_sample;
  Clock::time_point counter_at_last_sample{};
  std::optional<Clock::time_point> pending_hold;
  std::optional<Clock::time_point> held;
  // The start of the first sleep after the last input, on the line.
  std::optional<Clock::time_point> first_sleep;

  // What the page configured last and what the session should hold.
  RuntimeConfig config;
  bool configured = false;
  std::optional<std::string> guarded;  // the timer the session should guard
  bool armed() const { return configured && config.access_token && guarded; }

  // The first of the monitor's samples that it still builds on (line instant): none after an
  // unarmed tick or a reading that counts as input. With such a sample from before any sleep
  // since the last input, the readings tell the whole time without input; unless that sleep
  // came before any sample since the input: the counter, which stops while asleep, cannot
  // tell an input just before the sleep from one just after the wake, and the guard takes the
  // latter (the wake's unlocking is the usual one).
  std::optional<Clock::time_point> sampled_since;
  bool sampled_since_input = false;
  bool slept_before_a_sample = false;
  bool knows_all() const {
    return sampled_since && (!first_sleep || (*sampled_since <= *first_sleep &&
                                              !slept_before_a_sample));
  }
  int generation = 0;  // counts the timer's changes

  std::optional<Clock::time_point> last_heartbeat;  // awake instant, for the current timer
  std::optional<Clock::time_point> last_idle_stop;  // awake instant, for the current timer

  void input() {
    input_awake = awake;
    input_line = line();
    first_sleep.reset();
    sampled_since_input = false;
    slept_before_a_sample = false;
  }
  void sleep(Duration d) {
    if (input_at_last_sample) {
      const Clock::time_point before = std::min(input_line, *input_at_last_sample);
      if (!pending_hold || before < *pending_hold) pending_hold = before;
    }
    if (!first_sleep) {
      first_sleep = line();
      slept_before_a_sample = !sampled_since_input;
    }
    asleep += d;
  }
  void timer_changed() {
    ++generation;
    held.reset();
    last_heartbeat.reset();
    last_idle_stop.reset();
  }
  // The page configures the runtime. A new timer follows the user's start or stop, so it
  // comes with input.
  void configure(SharedSession& session, const RuntimeConfig& next, const Fail& fail) {
    if (next.timer_id != guarded) {
      timer_changed();
      input();
    }
    config = next;
    configured = true;
    guarded = next.timer_id;
    if (!apply_runtime_config(session, next, kOrigin)) fail("a valid configuration failed");
  }
};

// A request as the scripted client saw it, and whether the page must hear of its outcome:
// every outcome but a heartbeat the service took with the timer still running, which the page
// has nothing to do about.
struct Sent {
  std::string path;
  nlohmann::json body;
  bool page_must_hear = true;
};

class ScriptedClient final : public HttpClient {
 public:
  ScriptedClient(FuzzedDataProvider& input, World& world, SharedSession& session,
                 testing::FakeShell& app, std::vector<std::string>& steps, Fail fail)
      : input_(input), world_(world), session_(session), app_(app), steps_(steps), fail_(fail) {}

  Result<HttpResponse> post(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>&,
                            const std::string& text) override {
    Sent sent{url.substr(std::string(kOrigin).size()), nlohmann::json::parse(text)};
    const std::string timer = sent.body.at("timerId").get<std::string>();
    // Sent only for the timer the page configured and the session still guards.
    if (!world_.armed()) fail_("a request went out while nothing was armed");
    if (timer != *world_.guarded) fail_("a request went out for " + timer + ", not the guarded timer");
    const Answer& answer = kAnswers[input_.ConsumeIntegralInRange<std::size_t>(
        0, std::size(kAnswers) - 1)];
    steps_.push_back(std::string("  ") + sent.path + " " + timer + " -> " + answer.name);
    sent_.push_back(sent);
    world_.awake += answer.takes;
    meanwhile();
    // The service's contract: what this answer ends.
    const bool stop = sent.path == "/api/v1/timer/stop";
    sent_.back().page_must_hear = stop || !answer.answered || !answer.complete ||
                                  answer.status < 200 || answer.status > 299 ||
                                  answer.ends_heartbeat;
    if ((stop ? answer.settles_stop : answer.ends_heartbeat) && world_.guarded == timer) {
      world_.guarded.reset();
      world_.timer_changed();
    }
    if (!answer.answered) return std::unexpected(Error(answer.name));
    return HttpResponse{answer.status, answer.body, answer.complete};
  }

  std::vector<Sent> take() { return std::exchange(sent_, {}); }

 private:
  // What happens while the request is on the wire: nothing, the user's input, the page
  // configuring another timer or none, the machine going to sleep, the window shown or hidden.
  void meanwhile() {
    switch (input_.ConsumeIntegralInRange(0, 5)) {
      case 0:
        steps_.push_back("    meanwhile: input");
        world_.input();
        break;
      case 1: {
        RuntimeConfig config = world_.config;
        config.timer_id = kTimers[input_.ConsumeIntegralInRange<std::size_t>(0, 3)];
        steps_.push_back("    meanwhile: configure timer " + config.timer_id.value_or("none"));
        world_.configure(session_, config, fail_);
        break;
      }
      case 2: {
        const auto seconds = input_.ConsumeIntegralInRange(1, 7200);
        steps_.push_back("    meanwhile: asleep " + std::to_string(seconds) + " s");
        world_.sleep(std::chrono::seconds(seconds));
        break;
      }
      case 3:
        app_.hidden_window = !app_.hidden_window;
        steps_.push_back(app_.hidden_window ? "    meanwhile: window hidden"
                                            : "    meanwhile: window shown");
        break;
      default:
        break;
    }
  }

  FuzzedDataProvider& input_;
  World& world_;
  SharedSession& session_;
  testing::FakeShell& app_;
  std::vector<std::string>& steps_;
  Fail fail_;
  std::vector<Sent> sent_;
};

class FixedIdle final : public IdleSource {
 public:
  explicit FixedIdle(IdleReading reading) : reading_(reading) {}
  IdleReading idle_time() override { return reading_; }

 private:
  IdleReading reading_;
};

std::optional<std::string> session_timer(SharedSession& session) {
  std::optional<std::string> timer;
  session.with_lock([&](RuntimeSession& s) { timer = s.timer_id; });
  return timer;
}

}  // namespace
}  // namespace hourglade

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hourglade;
  FuzzedDataProvider input(data, size);
  std::vector<std::string> steps;
  const Fail fail{&steps};
  World world;
  SharedSession session;
  testing::FakeShell app;
  ScriptedClient client(input, world, session, app, steps, fail);
  // Each request's outcome is one event to the page, but a routine heartbeat may be kept back.
  const auto check_events = [&](const std::vector<Sent>& sent, std::size_t emitted_before) {
    const std::size_t emitted = app.emitted.size() - emitted_before;
    const auto must = static_cast<std::size_t>(std::count_if(
        sent.begin(), sent.end(), [](const Sent& s) { return s.page_must_hear; }));
    if (emitted < must || emitted > sent.size()) {
      fail(std::to_string(sent.size()) + " requests, " + std::to_string(must) +
           " the page must hear of, gave " + std::to_string(emitted) + " events");
    }
  };
  IdleWatch watch;

  for (int step = 0; step < 200 && input.remaining_bytes() > 0; ++step) {
    const bool was_armed = world.armed();
    switch (input.ConsumeIntegralInRange(0, 7)) {
      case 0: {  // the page configures the runtime
        RuntimeConfig config;
        config.device_id = "device";
        config.api_base_url = kOrigin;
        config.access_token = kTokens[input.ConsumeIntegralInRange<std::size_t>(0, 2)];
        config.timer_id = kTimers[input.ConsumeIntegralInRange<std::size_t>(0, 3)];
        config.description = kDescriptions[input.ConsumeIntegralInRange<std::size_t>(0, 2)];
        config.started_at_ms = input.ConsumeBool() ? std::optional<std::int64_t>(1'000) : std::nullopt;
        steps.push_back("configure token " + config.access_token.value_or("none") + " timer " +
                        config.timer_id.value_or("none"));
        world.configure(session, config, fail);
        break;
      }
      case 1:
        steps.push_back("input");
        world.input();
        break;
      case 2: {  // time awake without input
        const auto ms = input.ConsumeIntegralInRange<std::int64_t>(1, 400'000);
        steps.push_back("awake " + std::to_string(ms) + " ms");
        world.awake += std::chrono::milliseconds(ms);
        break;
      }
      case 3: {  // the machine sleeps
        const auto seconds = input.ConsumeIntegralInRange<std::int64_t>(1, 200'000);
        steps.push_back("asleep " + std::to_string(seconds) + " s");
        world.sleep(std::chrono::seconds(seconds));
        break;
      }
      case 4: {  // the monitor's pause, then a tick with a reading of the idle counter
        world.awake += kMonitorTickPause;
        // The counter stops while asleep and may read up to a second short (a compositor's
        // notice comes at least its timeout after the input); it never reads long.
        const int kind = input.ConsumeIntegralInRange(0, 7);
        const auto short_by = std::chrono::milliseconds(input.ConsumeIntegralInRange(0, 999));
        const Duration counter = world.awake - world.input_awake;
        IdleReading reading = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(counter - short_by, Duration(0)));
        if (kind == 6) reading = std::unexpected(IdleFailure::failed);
        if (kind == 7) reading = std::unexpected(IdleFailure::never);
        steps.push_back("pause 5 s, tick, reading " +
                        (reading ? std::to_string(reading->count()) + " ms"
                                 : std::string(kind == 6 ? "failed" : "never")));
        const Clock::time_point now = world.awake;
        const Clock::time_point line_now = world.line();
        const Duration without_input = line_now - world.input_line;
        // The most the guard may count: from the earliest input it may hold.
        std::optional<Clock::time_point> hold = world.held;
        if (was_armed && world.pending_hold && (!hold || *world.pending_hold < *hold)) {
          hold = world.pending_hold;
        }
        const Duration since_held =
            hold ? line_now - std::min(*hold, world.input_line) : without_input;
        // The readings tell the time without input to within a second when the guard has seen
        // them since before any sleep since the last input.
        const bool knows_all = reading && world.knows_all();
        const Duration known_without_input = without_input - std::chrono::seconds(1);
        const int generation = world.generation;
        // The guard samples before it sends anything: a reading, or none at all (which counts
        // as input), is a sample; a tick with nothing armed forgets the samples.
        if (!was_armed) {
          world.input_at_last_sample.reset();
          world.pending_hold.reset();
        } else if (reading || reading.error() == IdleFailure::never) {
          // With no reading the user counts as active: an input now, as the guard sees it.
          const Clock::time_point counter = reading ? now - *reading : now;
          const Clock::time_point input = reading ? world.input_line : line_now;
          const bool told_apart = !world.input_at_last_sample ||
                                  counter > world.counter_at_last_sample + std::chrono::seconds(1);
          world.input_at_last_sample =
              told_apart ? input : std::min(input, *world.input_at_last_sample);
          world.counter_at_last_sample = counter;
          if (world.pending_hold && (!world.held || *world.pending_hold < *world.held)) {
            world.held = world.pending_hold;
          }
          world.pending_hold.reset();
        }
        // Before the request, whose meanwhile may bring an input after this sample.
        if (was_armed && reading) world.sampled_since_input = true;
        FixedIdle idle(reading);
        const std::size_t emitted_before = app.emitted.size();
        monitor_tick(app, session, idle, client, watch, now, world.asleep,
                     [](std::optional<std::int64_t>) {});
        const auto sent = client.take();
        check_events(sent, emitted_before);
        if (sent.size() > 1) fail("one tick sent more than one request");
        if (!was_armed && !sent.empty()) fail("a tick sent a request with nothing armed");
        if (was_armed && reading) {
          if (!world.sampled_since) world.sampled_since = line_now;
        } else if (!was_armed || (!reading && reading.error() == IdleFailure::never)) {
          world.sampled_since.reset();
        }

        if (sent.empty()) {
          // The decision is due: the user was away long enough, by the readings alone.
          const bool spaced = !world.last_idle_stop || now - *world.last_idle_stop >= 30s;
          if (was_armed && knows_all && spaced &&
              whole_seconds(known_without_input) >= static_cast<std::int64_t>(kIdleThresholdSeconds)) {
            fail("no idle stop after " + std::to_string(whole_seconds(known_without_input)) +
                 " s without input");
          }
          break;
        }
        const Sent& request = sent.front();
        // Spacing is kept per timer: an answer or the page may have changed it meanwhile.
        const bool same_timer = generation == world.generation;
        if (request.path == "/api/v1/timer/heartbeat") {
          if (world.last_heartbeat && now - *world.last_heartbeat < 30s) {
            fail("two heartbeats less than 30 s apart");
          }
          if (same_timer) world.last_heartbeat = now;
          if (knows_all && whole_seconds(known_without_input) >=
                               static_cast<std::int64_t>(kIdleThresholdSeconds)) {
            fail("a heartbeat after " + std::to_string(whole_seconds(known_without_input)) +
                 " s without input");
          }
          break;
        }
        if (request.body.at("reason") != "idle") fail("a tick sent a stop that is not an idle stop");
        if (same_timer) world.last_idle_stop = now;
        const auto idle_seconds = request.body.at("idleSeconds").get<std::int64_t>();
        const auto most = std::min(whole_seconds(since_held), kMaxIdleSeconds);
        if (whole_seconds(since_held) < static_cast<std::int64_t>(kIdleThresholdSeconds)) {
          fail("an idle stop after " + std::to_string(whole_seconds(since_held)) +
               " s without input");
        }
        if (idle_seconds > most) {
          fail("idleSeconds " + std::to_string(idle_seconds) + " above the " +
               std::to_string(most) + " s without input");
        }
        // The guard takes a reading within a second of the previous input's as that input (the
        // counter's tolerance), and both sides round down to whole seconds: one second short is
        // that tolerance, more is a fault.
        if (knows_all &&
            idle_seconds + 1 < std::min(whole_seconds(known_without_input), kMaxIdleSeconds)) {
          fail("idleSeconds " + std::to_string(idle_seconds) + " below the " +
               std::to_string(whole_seconds(known_without_input)) + " s the readings show");
        }
        break;
      }
      case 5: {  // the tray's stop
        steps.push_back("tray stop");
        const std::size_t emitted_before = app.emitted.size();
        stop_active(app, session, client, "user", std::nullopt);
        const auto sent = client.take();
        check_events(sent, emitted_before);
        if (was_armed != (sent.size() == 1) || sent.size() > 1) {
          fail("the tray's stop of an armed timer is one stop, of nothing none");
        }
        if (!sent.empty() && sent.front().body.at("reason") != "user") {
          fail("the tray's stop is not \"user\"");
        }
        break;
      }
      case 6: {  // quit: the last step
        steps.push_back("quit");
        const std::size_t emitted_before = app.emitted.size();
        stop_on_quit(app, session, client);
        const auto sent = client.take();
        check_events(sent, emitted_before);
        if (was_armed != (sent.size() == 1) || sent.size() > 1) {
          fail("a quit with an armed timer sends its stop, with nothing armed nothing");
        }
        if (!sent.empty() && sent.front().body.at("reason") != "exit") fail("the quit's stop is not \"exit\"");
        if (app.exit_requests != std::vector<int>{0}) fail("a quit asks to exit with 0, once");
        return 0;
      }
      default:  // the page says the same again (a refreshed token, an edited description)
        if (!world.configured) break;
        steps.push_back("configure the same timer");
        world.configure(session, world.config, fail);
        break;
    }
    // The session forgets a timer only when the service settled it, and never the page's
    // newer timer because of an answer about an older one.
    if (session_timer(session) != world.guarded) {
      fail("the session guards " + session_timer(session).value_or("nothing") + ", expected " +
           world.guarded.value_or("nothing"));
    }
  }
  return 0;
}
