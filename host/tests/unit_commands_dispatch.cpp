// The five host commands through the dispatcher, with a fake shell and an in-memory secret
// store standing in for the system's.
#include <gtest/gtest.h>

#include <chrono>

#include "build_constants.h"
#include "commands.h"
#include "fake_secret_store.h"
#include "fake_shell.h"
#include "runtime/session.h"
#include "token_store.h"

namespace hourglade {

namespace {
// Drives the host commands by name and JSON arguments through dispatch_command, then checks the
// answers, the saved token, the runtime session and the tray titles. One fake store serves the
// whole process: make_system_secret_store hands it to the token store, and the tests reach the
// same object here to make it fail, count calls or read what was saved. As it outlives the single
// test, the fixture resets it before each one, while the shell and the runtime state are made
// anew.
testing::FakeSecretStore& fake_store() {
  static auto* store = new testing::FakeSecretStore;
  return *store;
}
}  // namespace

// The unit-test binary links no platform backend: the token store selects this one.
std::shared_ptr<SecretStore> make_system_secret_store() {
  // The empty deleter leaves the store alone when the last pointer goes. The default one would
  // delete the object that fake_store keeps returning, and the next use would touch freed memory.
  return std::shared_ptr<SecretStore>(&fake_store(), [](SecretStore*) {});
}

namespace {

using nlohmann::json;
using Item = std::pair<std::string, std::string>;
// The pair of names the token must be stored under. Looking it up directly catches a changed name,
// which saving and loading through the commands alone would not show.
const Item kItem{"com.hourglade.desktop", "supabase-refresh-token"};

class Commands : public ::testing::Test {
 protected:
  // The state goes to the shell and stays in the fixture too, so session() reads the same object
  // that the commands change.
  void SetUp() override {
    fake_store().reset();
    app.tray_created = true;
    app.tray.id = "hourglade-tray";
    app.manage(state);
  }
  // The dispatcher's answer has two layers: the outer one tells whether the name is a command, the
  // inner one how the command ended. A name that is not dispatched fails the test but still
  // returns an error, so the empty answer is never dereferenced.
  Result<json> call(std::string_view command, const json& args = json::object()) {
    auto answer = dispatch_command(app, command, args);
    EXPECT_TRUE(answer.has_value()) << command << " is not dispatched";
    if (!answer) return std::unexpected(Error("not dispatched"));
    return *answer;
  }
  // Reads the fake's map under its mutex without going through load_refresh_token, so a save can
  // be checked apart from a load.
  std::optional<std::string> stored() {
    std::lock_guard lock(fake_store().mutex);
    const auto it = fake_store().items.find(kItem);
    if (it == fake_store().items.end()) return std::nullopt;
    return it->second;
  }
  // Copies the session under its lock, so the tests can compare fields after the lock is released.
  RuntimeSession session() {
    RuntimeSession copy;
    state->runtime_session->with_lock([&](RuntimeSession& s) { copy = s; });
    return copy;
  }
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Without a start time the timer id is null as well, so one argument chooses between a running
  // timer and none.
  static json config(std::optional<std::int64_t> started_at_ms,
                     std::string api_base_url = std::string(build::kApiOrigin)) {
    return {{"accessToken", "access-1"},
            {"timerId", started_at_ms ? json("timer-1") : json(nullptr)},
            {"deviceId", "device-1"},
            {"apiBaseUrl", api_base_url},
            {"projectId", nullptr},
            {"description", "Writing"},
            {"startedAtMs", started_at_ms ? json(*started_at_ms) : json(nullptr)}};
  }

  testing::FakeShell app;
  std::shared_ptr<RuntimeState> state = std::make_shared<RuntimeState>();
};

TEST_F(Commands, TokenLifecycleRoundTripsAndAbsentIsNull) {
  // A null here is a successful answer, not an error: loading or deleting a token that is absent
  // succeeds, and a second save replaces the first.
  EXPECT_EQ(call("load_refresh_token"), json(nullptr));
  EXPECT_EQ(call("delete_refresh_token"), json(nullptr));
  EXPECT_EQ(call("save_refresh_token", {{"refreshToken", "first"}}), json(nullptr));
  EXPECT_EQ(call("save_refresh_token", {{"refreshToken", "second"}}), json(nullptr));
  EXPECT_EQ(stored(), "second");
  EXPECT_EQ(call("load_refresh_token"), json("second"));
  EXPECT_EQ(call("delete_refresh_token"), json(nullptr));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(call("delete_refresh_token"), json(nullptr));
  EXPECT_EQ(call("load_refresh_token"), json(nullptr));
}

TEST_F(Commands, SavesTokensExactlyAsSent) {
  // Nothing may be trimmed or normalised: two spaces are a token, not an empty one, and the
  // ideographic space inside the last one must survive.
  for (const std::string token : {"  ", " padded token ", "t\u00f6k\u00e9n \u3000\U0001F600"}) {
    ASSERT_EQ(call("save_refresh_token", {{"refreshToken", token}}), json(nullptr));
    EXPECT_EQ(stored(), token);
    EXPECT_EQ(call("load_refresh_token"), json(token));
  }
}

TEST_F(Commands, EmptyTokenIsRefusedBeforeTheStoreIsTouched) {
  ASSERT_TRUE(call("save_refresh_token", {{"refreshToken", "kept"}}));
  // Cleared after the preparing save, so the count covers the refused call alone.
  fake_store().calls = 0;
  EXPECT_EQ(call("save_refresh_token", {{"refreshToken", ""}}),
            std::unexpected(Error(kRefreshTokenEmpty)));
  EXPECT_EQ(fake_store().calls, 0);
  EXPECT_EQ(stored(), "kept");
}

TEST_F(Commands, IgnoresExtraArguments) {
  // The misspelt key has a wrong type as well, and neither matters because only refreshToken is
  // read.
  EXPECT_EQ(call("save_refresh_token", {{"refreshToken", "t"}, {"refresh_token", 5}}),
            json(nullptr));
  EXPECT_EQ(call("load_refresh_token", {{"anything", {1, 2}}}), json("t"));
  // Commands that take no arguments accept null or an array in place of an object.
  EXPECT_EQ(call("delete_refresh_token", json(nullptr)), json(nullptr));
  EXPECT_EQ(call("focus_main_window", json::array()), json(nullptr));
}

TEST_F(Commands, IllTypedTokenIsAnArgumentErrorAndLeavesTheStore) {
  ASSERT_TRUE(call("save_refresh_token", {{"refreshToken", "kept"}}));
  fake_store().calls = 0;
  // The text before the invalid bytes is readable on purpose: if the message quoted the value, the
  // search for "secret" below would find it.
  const std::string not_utf8 = "secret\xff\xfe";
  // Key names are case-sensitive, so "RefreshToken" counts as missing, just like an empty object.
  for (const json& args : {json::object(), json(nullptr), json::array({"x"}), json("x"),
                           json{{"refreshToken", nullptr}}, json{{"refreshToken", 42}},
                           json{{"refreshToken", true}}, json{{"refreshToken", {{"a", "b"}}}},
                           json{{"refreshToken", json::array({"t"})}},
                           json{{"RefreshToken", "t"}}, json{{"refreshToken", not_utf8}}}) {
    const auto answer = call("save_refresh_token", args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with(
        "invalid args `refreshToken` for command `save_refresh_token`: "))
        << answer.error();
    EXPECT_EQ(answer.error().find("secret"), std::string::npos) << answer.error();
  }
  // The arguments are checked before the store is used, so no refused call may reach it.
  EXPECT_EQ(fake_store().calls, 0);
  EXPECT_EQ(stored(), "kept");
}

TEST_F(Commands, StoreFailuresAreTheCommandsErrorsWithoutTheToken) {
  ASSERT_TRUE(call("save_refresh_token", {{"refreshToken", "kept"}}));
  // Switched on only after a token is saved, so the test can show that a failed save or delete
  // leaves that token in place.
  fake_store().failing = true;
  struct Case {
    const char* command;
    json args;
  };
  for (const auto& [command, args] :
       {Case{"save_refresh_token", {{"refreshToken", "new-secret-token"}}},
        Case{"load_refresh_token", json::object()}, Case{"delete_refresh_token", json::object()}}) {
    const auto answer = call(command, args);
    ASSERT_FALSE(answer.has_value()) << command;
    EXPECT_TRUE(answer.error().starts_with("Secret store could not")) << answer.error();
    // Neither the new token nor the one already stored may appear in an error message.
    EXPECT_EQ(answer.error().find("secret-token"), std::string::npos);
    EXPECT_EQ(answer.error().find("kept"), std::string::npos);
  }
  fake_store().failing = false;
  EXPECT_EQ(stored(), "kept");
}

TEST_F(Commands, NamesThatAreNotCommandsAreLeftToTheShell) {
  // Names match exactly: a capital letter, a trailing space or an empty name gives no answer at
  // all, rather than an error from a command.
  for (std::string_view name : {"", "Save_refresh_token", "save_refresh_token ", "configure",
                                "event.listen"}) {
    EXPECT_FALSE(dispatch_command(app, name, json::object()).has_value()) << name;
  }
  // The length 19 covers the 17 letters of the name, the NUL and the "x". A comparison that
  // stopped at the NUL would wrongly take this for focus_main_window.
  EXPECT_FALSE(dispatch_command(app, std::string_view("focus_main_window\0x", 19), {}));
}

TEST_F(Commands, FocusMainWindowUnminimisesShowsAndFocusesInOrder) {
  EXPECT_EQ(call("focus_main_window"), json(nullptr));
  EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  // With no window the command still succeeds, and the count stays at the three calls made before.
  app.window_exists = false;
  EXPECT_EQ(call("focus_main_window"), json(nullptr));
  EXPECT_EQ(app.window_calls().size(), 3u);
}

TEST_F(Commands, ConfigureRuntimeStoresTheConstantAndSetsTheTitle) {
  // Five minutes and two seconds ago: the title shows whole minutes, so it reads 0:05, and 58
  // seconds remain before it would turn to 0:06.
  const std::int64_t started = now_ms() - 5 * 60'000 - 2'000;
  // No-break and ideographic spaces and trailing slashes surround the origin; the session must end
  // up with the plain constant, not this text.
  const std::string page_text = " \u00A0" + std::string(build::kApiOrigin) + "///\u3000";
  ASSERT_EQ(call("configure_runtime", {{"config", config(started, page_text)}}), json(nullptr));
  const auto s = session();
  EXPECT_EQ(s.api_base_url, std::string(build::kApiOrigin));
  EXPECT_EQ(s.timer_id, "timer-1");
  EXPECT_EQ(s.access_token, "access-1");
  EXPECT_EQ(s.started_at_ms, started);
  ASSERT_EQ(app.tray_titles.size(), 1u);
  EXPECT_EQ(app.tray_titles.back(), " 0:05");

  ASSERT_EQ(call("configure_runtime", {{"config", config(std::nullopt)}, {"extra", 1}}),
            json(nullptr));
  EXPECT_EQ(session().timer_id, std::nullopt);
  ASSERT_EQ(app.tray_titles.size(), 2u);
  // A configuration without a timer clears the title by setting it to no value, which is recorded
  // as a second call.
  EXPECT_EQ(app.tray_titles.back(), std::nullopt);
}

TEST_F(Commands, ConfigureRuntimeWithoutTrayStillStores) {
  // A missing tray is no error: the session is stored and no title is set.
  app.tray_created = false;
  ASSERT_EQ(call("configure_runtime", {{"config", config(now_ms())}}), json(nullptr));
  EXPECT_EQ(session().timer_id, "timer-1");
  EXPECT_TRUE(app.tray_titles.empty());
}

// One refused call. An expected text ending in ": " is compared as a prefix, because the detail
// after it varies with the bad value; other texts must match in full.
struct RefusedConfig {
  std::string name;
  json args;
  std::string expected;  // the message, or the argument-error prefix ending in ": "
};

class ConfigureRuntimeRefuses : public Commands,
                                public ::testing::WithParamInterface<RefusedConfig> {};

TEST_P(ConfigureRuntimeRefuses, LeavingSessionAndTrayAsTheyWere) {
  // A good configuration goes in first, so that there is a state to lose. The refused ones carry
  // another token and no timer, so even a partly applied one would show in the checks below.
  const std::int64_t started = now_ms() - 60'000;
  ASSERT_EQ(call("configure_runtime", {{"config", config(started)}}), json(nullptr));
  const auto titles_before = app.tray_titles.size();

  const auto answer = call("configure_runtime", GetParam().args);
  ASSERT_FALSE(answer.has_value());
  if (GetParam().expected.ends_with(": ")) {
    EXPECT_TRUE(answer.error().starts_with(GetParam().expected)) << answer.error();
    // The message may describe the bad argument but must not quote the token sent with it.
    EXPECT_EQ(answer.error().find("access-2"), std::string::npos) << answer.error();
  } else {
    EXPECT_EQ(answer.error(), GetParam().expected);
  }
  const auto s = session();
  EXPECT_EQ(s.timer_id, "timer-1");
  EXPECT_EQ(s.access_token, "access-1");
  EXPECT_EQ(s.started_at_ms, started);
  EXPECT_EQ(s.api_base_url, std::string(build::kApiOrigin));
  EXPECT_EQ(app.tray_titles.size(), titles_before);
}

// Takes the object by value, so the change stays in the returned copy; a key already there is
// replaced.
json with(json object, const std::string& key, json value) {
  object[key] = std::move(value);
  return object;
}
// Leaves out projectId and description: the origin cases below still get past the argument check
// to their own messages, so both keys are optional.
json next_config(std::string api_base_url = std::string(build::kApiOrigin)) {
  return {{"accessToken", "access-2"}, {"timerId", nullptr}, {"deviceId", "device-1"},
          {"apiBaseUrl", std::move(api_base_url)}, {"startedAtMs", nullptr}};
}
// Ends in ": " so that the refusal test compares it as a prefix.
const std::string kArgError = "invalid args `config` for command `configure_runtime`: ";
const std::string kOrigin(build::kApiOrigin);

// The first eight cases pass the argument check and fail on the origin, where even an empty query
// or a bare "#" counts as an extra. The others fail on the arguments: "confg" leaves config
// missing, a string holding JSON is not an object, and 18446744073709551615 is beyond the largest
// signed 64-bit value, 9223372036854775807.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigureRuntimeRefuses,
    ::testing::Values(
        RefusedConfig{"untrusted_capitals", {{"config", next_config("HTTPS://LOCALHOST:47820")}},
                      std::string(kOriginNotTrusted)},
        RefusedConfig{"plain_http", {{"config", next_config("http://localhost:47820")}},
                      std::string(kOriginNotTrusted)},
        RefusedConfig{"path", {{"config", next_config(kOrigin + "/api")}},
                      std::string(kOriginHasExtras)},
        RefusedConfig{"empty_query", {{"config", next_config(kOrigin + "/?")}},
                      std::string(kOriginHasExtras)},
        RefusedConfig{"fragment", {{"config", next_config(kOrigin + "#")}},
                      std::string(kOriginHasExtras)},
        RefusedConfig{"empty", {{"config", next_config("")}}, std::string(kOriginInvalid)},
        RefusedConfig{"spaces_and_slashes", {{"config", next_config(" // ")}},
                      std::string(kOriginInvalid)},
        RefusedConfig{"non_utf8", {{"config", next_config(kOrigin + "\xff")}},
                      std::string(kOriginInvalid)},
        RefusedConfig{"no_config", {{"confg", next_config()}}, kArgError},
        RefusedConfig{"args_not_object", json::array({next_config()}), kArgError},
        RefusedConfig{"config_null", {{"config", nullptr}}, kArgError},
        RefusedConfig{"config_string", {{"config", next_config().dump()}}, kArgError},
        RefusedConfig{"origin_missing", {{"config", with(next_config(), "apiBaseUrl", nullptr)}},
                      kArgError},
        RefusedConfig{"origin_number", {{"config", with(next_config(), "apiBaseUrl", 443)}},
                      kArgError},
        RefusedConfig{"device_missing", {{"config", [] {
                                            auto c = next_config();
                                            // Erasing makes the key absent, whereas the helper
                                            // above could only set it to null.
                                            c.erase("deviceId");
                                            return c;
                                          }()}},
                      kArgError},
        RefusedConfig{"token_number", {{"config", with(next_config(), "accessToken", 7)}},
                      kArgError},
        RefusedConfig{"start_text", {{"config", with(next_config(), "startedAtMs", "1700")}},
                      kArgError},
        RefusedConfig{"start_fraction", {{"config", with(next_config(), "startedAtMs", 1.5)}},
                      kArgError},
        RefusedConfig{"start_beyond_i64",
                      {{"config", with(next_config(), "startedAtMs", 18446744073709551615u)}},
                      kArgError}),
    [](const auto& p) { return p.param.name; });

TEST_F(Commands, ATaskFailingUnderTheLockEndsAloneAndConfigurationReportsTheLock) {
  ::testing::internal::CaptureStderr();
  // The task holds its own shared pointer, so the session lives as long as the task does. The
  // exception leaves with_lock while the lock is held, which makes the session unusable from then
  // on.
  app.spawn([session = state->runtime_session] {
    session->with_lock([](RuntimeSession&) { throw std::runtime_error("boom"); });
  });
  // The task must have ended before the captured output is read and the lock tried again, or both
  // checks would race with it.
  app.join_tasks();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "task ended by an exception: boom\n");
  EXPECT_EQ(call("configure_runtime", {{"config", config(now_ms())}}),
            std::unexpected(Error(kLockUnavailable)));
  EXPECT_TRUE(app.tray_titles.empty());
}

TEST_F(Commands, ConfigureRuntimeReportsAnUnusableLock) {
  // Reaches the same refusal directly, with no task and no exception, so the answer is tested
  // apart from how the lock was lost.
  state->runtime_session->mark_unusable();
  EXPECT_EQ(call("configure_runtime", {{"config", config(now_ms())}}),
            std::unexpected(Error(kLockUnavailable)));
  EXPECT_TRUE(app.tray_titles.empty());
}

}  // namespace
}  // namespace hourglade
