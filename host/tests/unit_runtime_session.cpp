/*
 * Takes a runtime configuration from JSON into a SharedSession and checks what can then be read
 * from it: whether a timer is armed, the context for a command, the start time and the next
 * monitor action. The tests reach the session's fields through with_lock(), in read() as well.
 * Applying replaces the configured values but keeps the bookkeeping of heartbeats and idle stops
 * as long as the timer id is the same. A callback that throws under the lock makes the session
 * unusable, after which the operations give an error or nothing.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime/monitor.h"
#include "runtime/session.h"

namespace hourglade {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Differs from the api_base_url in armed_config(), so a test can tell which of the two was stored.
constexpr const char* kOrigin = "https://hourglade.test";

RuntimeConfig parse_ok(std::string_view text) {
  auto config = parse_runtime_config(Json::parse(text));
  // EXPECT and not ASSERT, as ASSERT cannot be used in a function that returns a value. After a
  // failure the test goes on with an empty configuration.
  EXPECT_TRUE(config.has_value()) << text << ": " << (config ? "" : config.error());
  return config.value_or(RuntimeConfig{});
}

RuntimeConfig armed_config(std::optional<std::string> timer_id = "t-1") {
  RuntimeConfig config;
  config.access_token = "token-A";
  config.timer_id = std::move(timer_id);
  config.device_id = "device-1";
  config.api_base_url = "https://page-text.example/";
  config.project_id = "p-1";
  config.description = "Writing";
  config.started_at_ms = 1'700'000'000'000;
  return config;
}

// Copies the session under the lock, so that the tests look at one consistent state without
// holding the lock. If the lock is unusable the check fails and the copy is a default session.
RuntimeSession read(SharedSession& session) {
  RuntimeSession copy;
  EXPECT_TRUE(session.with_lock([&](RuntimeSession& s) { copy = s; }));
  return copy;
}

// --- Reading a RuntimeConfig ----------------------------------------------------------------

TEST(ParseRuntimeConfig, ReadsEveryKey) {
  // The unknown key "extra" is ignored, and a negative start is taken as it is.
  const auto config = parse_ok(
      R"({"accessToken":"tok","timerId":"t","deviceId":"d","apiBaseUrl":"https://x",
          "projectId":"p","description":"Work","startedAtMs":-42,"extra":[1,2]})");
  EXPECT_EQ(config.access_token, "tok");
  EXPECT_EQ(config.timer_id, "t");
  EXPECT_EQ(config.device_id, "d");
  EXPECT_EQ(config.api_base_url, "https://x");
  EXPECT_EQ(config.project_id, "p");
  EXPECT_EQ(config.description, "Work");
  EXPECT_EQ(config.started_at_ms, -42);
}

// Null is the same as a missing key for the five optional keys only; a null deviceId is rejected
// further down.
TEST(ParseRuntimeConfig, AbsentAndNullOptionalKeysAreBothNone) {
  for (const char* text : {R"({"deviceId":"d","apiBaseUrl":"o"})",
                           R"({"deviceId":"d","apiBaseUrl":"o","accessToken":null,"timerId":null,
                               "projectId":null,"description":null,"startedAtMs":null})"}) {
    const auto config = parse_ok(text);
    EXPECT_FALSE(config.access_token) << text;
    EXPECT_FALSE(config.timer_id) << text;
    EXPECT_FALSE(config.project_id) << text;
    EXPECT_FALSE(config.description) << text;
    EXPECT_FALSE(config.started_at_ms) << text;
  }
}

struct StartedAtCase {
  const char* literal;
  std::optional<std::int64_t> expected;  // none: the configuration is invalid
};

class StartedAtMs : public ::testing::TestWithParam<StartedAtCase> {};

TEST_P(StartedAtMs, AcceptsOnlySigned64BitIntegers) {
  // The literal goes into the JSON text as it is spelled, because the spelling decides: 1.0 and
  // 1e3 are whole numbers in value, but they are parsed as floating point and so rejected.
  const std::string text =
      std::string(R"({"deviceId":"d","apiBaseUrl":"o","startedAtMs":)") + GetParam().literal + "}";
  const auto config = parse_runtime_config(Json::parse(text));
  if (GetParam().expected) {
    ASSERT_TRUE(config) << text;
    EXPECT_EQ(config->started_at_ms, *GetParam().expected);
  } else {
    EXPECT_FALSE(config) << text;
  }
}

// The limits are taken one step past each end. 9223372036854775808 is INT64_MAX + 1 and still fits
// an unsigned 64-bit number, so it is parsed as an integer and needs a range check, or it would
// wrap to INT64_MIN. 18446744073709551616 is 2^64 and fits neither; nlohmann::json then reads it
// as floating point, as it does with -9223372036854775809.
INSTANTIATE_TEST_SUITE_P(
    Literals, StartedAtMs,
    ::testing::Values(StartedAtCase{"0", 0}, StartedAtCase{"1700000000000", 1700000000000},
                      StartedAtCase{"-5", -5},
                      StartedAtCase{"9223372036854775807", INT64_MAX},
                      StartedAtCase{"-9223372036854775808", INT64_MIN},
                      StartedAtCase{"9223372036854775808", std::nullopt},
                      StartedAtCase{"18446744073709551616", std::nullopt},
                      StartedAtCase{"-9223372036854775809", std::nullopt},
                      StartedAtCase{"1.5", std::nullopt}, StartedAtCase{"1.0", std::nullopt},
                      StartedAtCase{"1e3", std::nullopt}, StartedAtCase{"1E0", std::nullopt},
                      StartedAtCase{"\"5\"", std::nullopt},
                      StartedAtCase{"true", std::nullopt}));

// Three kinds of fault: an optional key with a value of the wrong type, a required key that is
// null, missing or of the wrong type, and a text that is no object at all.
TEST(ParseRuntimeConfig, RejectsWrongTypesAndMissingRequiredKeys) {
  for (const char* text : {
           R"({"deviceId":"d","apiBaseUrl":"o","timerId":5})",
           R"({"deviceId":"d","apiBaseUrl":"o","accessToken":{}})",
           R"({"deviceId":"d","apiBaseUrl":"o","projectId":false})",
           R"({"deviceId":"d","apiBaseUrl":"o","description":["x"]})",
           R"({"deviceId":null,"apiBaseUrl":"o"})",
           R"({"apiBaseUrl":"o"})",
           R"({"deviceId":"d"})",
           R"({"deviceId":"d","apiBaseUrl":7})",
           R"(["d","o"])",
           R"(null)",
       }) {
    EXPECT_FALSE(parse_runtime_config(Json::parse(text))) << text;
  }
}

// --- Applying a configuration ---------------------------------------------------------------

TEST(ApplyRuntimeConfig, ReplacesAllValuesAndStoresTheCanonicalOrigin) {
  SharedSession session;
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  auto s = read(session);
  EXPECT_EQ(s.access_token, "token-A");
  EXPECT_EQ(s.timer_id, "t-1");
  EXPECT_EQ(s.device_id, "device-1");
  // The origin comes from the argument, not from the configuration's own api_base_url.
  EXPECT_EQ(s.api_base_url, kOrigin);
  EXPECT_EQ(s.project_id, "p-1");
  EXPECT_EQ(s.description, "Writing");
  EXPECT_EQ(s.started_at_ms, 1'700'000'000'000);

  // No merging: a configuration without drafts, token or start clears them.
  RuntimeConfig bare;
  // The same timer as before, so the values are cleared by the new configuration itself and not by
  // a change of timer.
  bare.timer_id = "t-1";
  bare.device_id = "device-2";
  bare.api_base_url = "ignored";
  ASSERT_TRUE(apply_runtime_config(session, bare, kOrigin));
  s = read(session);
  EXPECT_FALSE(s.access_token);
  EXPECT_FALSE(s.project_id);
  EXPECT_FALSE(s.description);
  EXPECT_FALSE(s.started_at_ms);
  EXPECT_EQ(s.device_id, "device-2");
}

struct BookkeepingCase {
  const char* name;
  std::optional<std::string> first_timer;
  std::optional<std::string> second_timer;
  bool kept;
};

class ApplyBookkeeping : public ::testing::TestWithParam<BookkeepingCase> {};

TEST_P(ApplyBookkeeping, KeptOnlyForTheSameTimer) {
  const auto& c = GetParam();
  SharedSession session;
  ASSERT_TRUE(apply_runtime_config(session, armed_config(c.first_timer), kOrigin));
  const auto stamp = MonotonicClock::time_point(100s);
  session.with_lock([&](RuntimeSession& s) {
    s.last_heartbeat_at = stamp;
    s.idle_stop_attempted_at = stamp;
    s.idle_stop_pending = true;
  });
  auto second = armed_config(c.second_timer);
  // A new description and token must not restart the bookkeeping: otherwise an edit or a token
  // refresh would bring an extra heartbeat. Only the timer id is compared.
  second.description = "Edited";
  second.access_token = "token-B";
  ASSERT_TRUE(apply_runtime_config(session, second, kOrigin));
  const auto s = read(session);
  if (c.kept) {
    EXPECT_EQ(s.last_heartbeat_at, stamp);
    EXPECT_EQ(s.idle_stop_attempted_at, stamp);
    EXPECT_TRUE(s.idle_stop_pending);
  } else {
    EXPECT_FALSE(s.last_heartbeat_at);
    EXPECT_FALSE(s.idle_stop_attempted_at);
    EXPECT_FALSE(s.idle_stop_pending);
  }
}

// The ids are compared exactly, as optional values: two missing ids are equal, a missing one
// differs from any id, and t-1 and T-1 are two timers.
INSTANTIATE_TEST_SUITE_P(
    Timers, ApplyBookkeeping,
    ::testing::Values(BookkeepingCase{"same_id", "t-1", "t-1", true},
                      BookkeepingCase{"both_none", std::nullopt, std::nullopt, true},
                      BookkeepingCase{"other_id", "t-1", "t-2", false},
                      BookkeepingCase{"id_after_none", std::nullopt, "t-1", false},
                      BookkeepingCase{"none_after_id", "t-1", std::nullopt, false},
                      BookkeepingCase{"differs_in_case", "t-1", "T-1", false}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Armed test and snapshot -----------------------------------------------------------------

struct ArmedCase {
  const char* name;
  // Applied to a complete configuration, so a row takes away only what it names.
  std::function<void(RuntimeConfig&)> change;
  bool armed;
};

class Armed : public ::testing::TestWithParam<ArmedCase> {};

TEST_P(Armed, NeedsTokenTimerDeviceAndOrigin) {
  auto config = armed_config();
  GetParam().change(config);
  SharedSession session;
  ASSERT_TRUE(apply_runtime_config(session, config, kOrigin));
  EXPECT_EQ(runtime_needs_idle_sample(session), GetParam().armed);
  const auto context = command_context(session);
  // The two queries must agree: a context exists exactly when an idle sample is needed.
  ASSERT_EQ(context.has_value(), GetParam().armed);
  if (context) {
    EXPECT_EQ(context->access_token, config.access_token);
    EXPECT_EQ(context->timer_id, config.timer_id);
    EXPECT_EQ(context->device_id, "device-1");
    EXPECT_EQ(context->api_base_url, kOrigin);
    EXPECT_EQ(context->project_id, config.project_id);
    EXPECT_EQ(context->description, config.description);
  }
}

// Presence counts, not content: an empty token or id still arms the session. Drafts and start are
// not needed.
INSTANTIATE_TEST_SUITE_P(
    Fields, Armed,
    ::testing::Values(
        ArmedCase{"all_present", [](RuntimeConfig&) {}, true},
        ArmedCase{"no_token", [](RuntimeConfig& c) { c.access_token.reset(); }, false},
        ArmedCase{"no_timer", [](RuntimeConfig& c) { c.timer_id.reset(); }, false},
        ArmedCase{"no_drafts_no_start",
                  [](RuntimeConfig& c) {
                    c.project_id.reset();
                    c.description.reset();
                    c.started_at_ms.reset();
                  },
                  true},
        ArmedCase{"empty_texts_count_as_present",
                  [](RuntimeConfig& c) {
                    c.access_token = "";
                    c.timer_id = "";
                  },
                  true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RuntimeSession, EmptySessionIsNotArmedAndHasNoStart) {
  SharedSession session;
  EXPECT_FALSE(runtime_needs_idle_sample(session));
  EXPECT_FALSE(command_context(session));
  EXPECT_FALSE(session_started_at_ms(session));
}

TEST(RuntimeSession, UnarmedSessionStillGivesTheStartForTheTray) {
  SharedSession session;
  auto config = armed_config();
  config.access_token.reset();
  ASSERT_TRUE(apply_runtime_config(session, config, kOrigin));
  EXPECT_FALSE(runtime_needs_idle_sample(session));
  // The start does not depend on the session being armed, only on being configured.
  EXPECT_EQ(session_started_at_ms(session), 1'700'000'000'000);
}

// --- Forgetting the timer --------------------------------------------------------------------

TEST(ClearTimerIfCurrent, OtherIdChangesNothing) {
  SharedSession session;
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  session.with_lock([](RuntimeSession& s) { s.last_heartbeat_at = MonotonicClock::time_point(5s); });
  clear_timer_if_current(session, "t-2");
  // The trailing space makes this another id; the comparison does not trim.
  clear_timer_if_current(session, "t-1 ");
  const auto s = read(session);
  EXPECT_EQ(s.timer_id, "t-1");
  EXPECT_EQ(s.started_at_ms, 1'700'000'000'000);
  EXPECT_TRUE(s.last_heartbeat_at);
}

TEST(ClearTimerIfCurrent, CurrentIdForgetsTimerAndKeepsTheRest) {
  SharedSession session;
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  session.with_lock([](RuntimeSession& s) {
    s.last_heartbeat_at = MonotonicClock::time_point(5s);
    s.idle_stop_attempted_at = MonotonicClock::time_point(6s);
    s.idle_stop_pending = true;
  });
  // Forgets what belongs to the timer, the id, the start and the bookkeeping, and keeps the token,
  // device, origin and drafts. The session is then unarmed just because it has no timer id.
  clear_timer_if_current(session, "t-1");
  const auto s = read(session);
  EXPECT_FALSE(s.timer_id);
  EXPECT_FALSE(s.started_at_ms);
  EXPECT_FALSE(s.last_heartbeat_at);
  EXPECT_FALSE(s.idle_stop_attempted_at);
  EXPECT_FALSE(s.idle_stop_pending);
  EXPECT_EQ(s.access_token, "token-A");
  EXPECT_EQ(s.device_id, "device-1");
  EXPECT_EQ(s.api_base_url, kOrigin);
  EXPECT_EQ(s.project_id, "p-1");
  EXPECT_EQ(s.description, "Writing");
  EXPECT_FALSE(runtime_needs_idle_sample(session));
}

TEST(ClearTimerIfCurrent, SameIdConfiguredAgainCountsAsNewTimer) {
  SharedSession session;
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  ASSERT_TRUE(next_monitor_action(session, 0, MonotonicClock::time_point(100s)));
  // Needed for what follows: without it the second configuration would have the same timer id and
  // keep the heartbeat stamp taken at 100 s.
  clear_timer_if_current(session, "t-1");
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  // Only 5 s after the last heartbeat decision, yet a heartbeat: the bookkeeping restarted.
  const auto action = next_monitor_action(session, 0, MonotonicClock::time_point(105s));
  ASSERT_TRUE(action);
  EXPECT_TRUE(std::holds_alternative<HeartbeatAction>(*action));
}

// --- The unusable lock -----------------------------------------------------------------------

TEST(UnusableLock, AFailureUnderTheLockDisablesEveryOperation) {
  SharedSession session;
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  // The exception still reaches the caller, and the session stays unusable from then on, as its
  // fields may be half changed.
  EXPECT_THROW(session.with_lock([](RuntimeSession&) { throw std::runtime_error("boom"); }),
               std::runtime_error);

  const auto applied = apply_runtime_config(session, armed_config("t-2"), kOrigin);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Timer runtime lock is unavailable");
  EXPECT_FALSE(command_context(session));
  EXPECT_FALSE(runtime_needs_idle_sample(session));
  EXPECT_FALSE(session_started_at_ms(session));
  EXPECT_FALSE(next_monitor_action(session, 0, MonotonicClock::time_point(1000s)));
  EXPECT_FALSE(next_monitor_action(session, 400, MonotonicClock::time_point(1000s)));
  // Only has to return without throwing.
  clear_timer_if_current(session, "t-1");
  bool ran = false;
  EXPECT_FALSE(session.with_lock([&](RuntimeSession&) { ran = true; }));
  // A false result must also mean that the callback was not run; it would otherwise work on a
  // state that may be broken.
  EXPECT_FALSE(ran);
}

TEST(UnusableLock, MarkUnusableHasTheSameEffect) {
  SharedSession session;
  session.mark_unusable();
  const auto applied = apply_runtime_config(session, armed_config(), kOrigin);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Timer runtime lock is unavailable");
}

// --- Several threads -------------------------------------------------------------------------

TEST(RuntimeSession, ConcurrentWritersAndReadersSeeWholeConfigurations) {
  SharedSession session;
  std::atomic<bool> torn{false};
  {
    // Joined where the block ends, so torn is read after the last write.
    std::vector<std::jthread> threads;
    for (int writer = 0; writer < 2; ++writer) {
      threads.emplace_back([&, writer] {
        for (int i = 0; i < 2000; ++i) {
          auto config = armed_config("t-" + std::to_string(writer));
          // Timer id and description end in the same digit, which marks them as written together.
          config.description = "d-" + std::to_string(writer);
          (void)apply_runtime_config(session, config, kOrigin);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (const auto c = command_context(session)) {
          // Dropping the first two characters leaves the writer's digit. A t-0 with a d-1 would be
          // a mix of two configurations.
          if (c->timer_id.substr(2) != c->description->substr(2)) torn = true;
        }
        (void)runtime_needs_idle_sample(session);
        // Takes the timer away in between, so command_context() can give none and such a round
        // compares nothing.
        clear_timer_if_current(session, "t-0");
        (void)next_monitor_action(session, i % 2 ? 0 : 400, MonotonicClock::now());
      }
    });
  }
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace hourglade
