/*
 * Follows a timer command from the body that is sent to what its answer does to the session and
 * the page. The pure steps come first: the clearing rule, the stop body, ids and the reading of
 * answers. The later tests arm a session with the origin of a loopback server, post over real HTTP
 * and look at what FakeShell recorded as events and exit requests. Where a stop runs as a shell
 * task, the test joins the tasks before it reads the session.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "fake_shell.h"
#include "loopback_server.h"
#include "runtime/runtime_commands.h"
#include "runtime/uuid.h"
#include "service/service_api.h"

namespace hourglade {
namespace {

using Json = nlohmann::json;
using testing::FakeShell;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ScriptedReply;
using testing::http_reply;
using namespace std::chrono_literals;

// --- The clearing rule --------------------------------------------------------------------------

struct ClearCase {
  const char* name;
  const char* kind;
  long status;
  const char* body;
  bool clears;
};

class ClearingRule : public ::testing::TestWithParam<ClearCase> {};

TEST_P(ClearingRule, DecidesWhetherTheTimerEnded) {
  const auto& c = GetParam();
  EXPECT_EQ(runtime_response_clears_timer(c.kind, c.status, Json::parse(c.body)), c.clears);
}

// A heartbeat is judged by its body: the outcomes "timer_stopped" and "timer_discarded_too_short"
// end the timer even with status 500, while a bare 200 does not. A stop is judged by its status:
// 200 to 299 ends the timer whatever the body says, so 299 clears and 199 and 300 do not. The code
// "timer_changed" ends it for both kinds, matched exactly, so "Timer_Changed" does not. Bodies of
// another shape, such as an array or a numeric outcome, must count as no match and not fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClearingRule,
    ::testing::Values(
        ClearCase{"hb_200_alive", "heartbeat", 200, R"({"data":{"outcome":"alive"}})", false},
        ClearCase{"hb_200_no_data", "heartbeat", 200, R"({})", false},
        ClearCase{"hb_200_stopped", "heartbeat", 200, R"({"data":{"outcome":"timer_stopped"}})",
                  true},
        ClearCase{"hb_200_discarded", "heartbeat", 200,
                  R"({"data":{"outcome":"timer_discarded_too_short"}})", true},
        ClearCase{"hb_500_stopped_outcome", "heartbeat", 500,
                  R"({"data":{"outcome":"timer_stopped"}})", true},
        ClearCase{"hb_outcome_not_a_string", "heartbeat", 200, R"({"data":{"outcome":1}})", false},
        ClearCase{"hb_data_not_object", "heartbeat", 200, R"({"data":"timer_stopped"})", false},
        ClearCase{"hb_404", "heartbeat", 404, R"({"code":"not_found"})", false},
        ClearCase{"hb_409_changed", "heartbeat", 409, R"({"code":"timer_changed"})", true},
        ClearCase{"hb_200_changed", "heartbeat", 200, R"({"code":"timer_changed"})", true},
        ClearCase{"hb_code_wrong_case", "heartbeat", 409, R"({"code":"Timer_Changed"})", false},
        ClearCase{"hb_network", "heartbeat", 0, R"({"code":"network_unavailable"})", false},
        ClearCase{"stop_200", "idle-stop", 200, R"({"data":{}})", true},
        ClearCase{"stop_299", "shell-stop", 299, R"({})", true},
        ClearCase{"stop_204_invalid", "shell-stop", 204, R"({"code":"invalid_server_response"})",
                  true},
        ClearCase{"stop_300", "shell-stop", 300, R"({})", false},
        ClearCase{"stop_199", "shell-stop", 199, R"({})", false},
        ClearCase{"stop_409_changed", "idle-stop", 409, R"({"code":"timer_changed"})", true},
        ClearCase{"stop_500", "idle-stop", 500, R"({"code":"boom"})", false},
        ClearCase{"stop_401", "shell-stop", 401, R"({})", false},
        ClearCase{"stop_array_body", "shell-stop", 500, R"(["timer_changed"])", false},
        ClearCase{"stop_network", "idle-stop", 0, R"({"code":"network_unavailable"})", false},
        ClearCase{"stop_invalid_502", "idle-stop", 502, R"({"code":"invalid_server_response"})",
                  false}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Stop bodies and operation ids ----------------------------------------------------------

CommandContext context() {
  return {"tok", "t-9", "dev", "https://origin.test", std::nullopt, "Focus"};
}

struct IdleCase {
  std::optional<std::uint64_t> given;
  // None means that the key must be missing from the body, not null or 0.
  std::optional<std::uint64_t> sent;
};

class StopBodyIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(StopBodyIdle, CapsIdleSecondsAndSendsThemOnlyWhenGiven) {
  const auto body = stop_body(context(), GetParam().given ? "idle" : "exit", GetParam().given,
                              "op");
  if (GetParam().sent) {
    EXPECT_EQ(body.at("idleSeconds"), *GetParam().sent);
  } else {
    EXPECT_FALSE(body.contains("idleSeconds"));
  }
}

// The cap is 86,400 s, one day: 86,400 passes as it is and 86,401 is cut to 86,400, as are 30
// hours (108,000 s). UINT64_MAX shows that the cap must be taken on the unsigned value; as a
// signed 64-bit number it would be -1 and slip under the cap.
INSTANTIATE_TEST_SUITE_P(Values, StopBodyIdle,
                         ::testing::Values(IdleCase{300, 300}, IdleCase{400, 400},
                                           IdleCase{86'400, 86'400}, IdleCase{86'401, 86'400},
                                           IdleCase{30 * 3600, 86'400},
                                           IdleCase{UINT64_MAX, 86'400},
                                           IdleCase{std::nullopt, std::nullopt}));

TEST(StopBody, WritesKeysInAscendingByteOrderWithNullDrafts) {
  // The whole text is compared, so a new key, another order or a missing null fails here. The
  // project has no value yet is written as null, whereas idleSeconds is left out altogether.
  EXPECT_EQ(stop_body(context(), "exit", std::nullopt, "op-1").dump(),
            R"({"description":"Focus","operationId":"op-1","projectId":null,"reason":"exit","timerId":"t-9"})");
}

TEST(Uuid, FormatsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  // All ones and all zeros together show which bits are forced. Byte 6 keeps its low four bits
  // under a 4, so 0xff gives 4f and 0x00 gives 40; byte 8 keeps its low six bits under binary 10,
  // giving bf and 80.
  ones.fill(0xff);
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, RandomIdsAreVersion4AndDistinct) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = random_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// --- Reading answer bodies --------------------------------------------------------------------

struct Utf8Case {
  std::string in;
  std::string out;
};

class Utf8Replacement : public ::testing::TestWithParam<Utf8Case> {};

// A sequence that starts well and is then cut short counts as one broken piece, while bytes that
// cannot begin or extend a sequence are replaced one by one. So E2 80 before z gives one
// replacement character, but C0 AF gives two, since C0 can never start a sequence.
TEST_P(Utf8Replacement, ReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(replace_invalid_utf8(GetParam().in), GetParam().out);
}

const std::string kFffd = "\xEF\xBF\xBD";
// The surrogate and the out-of-range row depend on the range of the second byte. After ED only 80
// to 9F is allowed, so ED A0 80 breaks at once into three pieces; after F4 only 80 to 8F is, so F4
// 90 80 80 gives four.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8Replacement,
    ::testing::Values(Utf8Case{"plain", "plain"}, Utf8Case{"\xC3\xA9", "\xC3\xA9"},
                      Utf8Case{"\xE2\x80\xA6", "\xE2\x80\xA6"},
                      Utf8Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      Utf8Case{"a\xffz", "a" + kFffd + "z"},
                      Utf8Case{"\xC3", kFffd},                        // cut short at the end
                      Utf8Case{"\xE2\x80z", kFffd + "z"},              // cut short mid-text
                      Utf8Case{"\xC0\xAF", kFffd + kFffd},             // overlong
                      Utf8Case{"\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogate
                      Utf8Case{"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // > U+10FFFF
                      Utf8Case{"\x80", kFffd}));

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

struct AnswerCase {
  const char* name;
  std::string text;
  bool accepted;
};

class AnswerBodies : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerBodies, AreReadUpToTheDepthBound) {
  EXPECT_EQ(parse_answer_body(GetParam().text).has_value(), GetParam().accepted);
}

// The depth is that of containers open at once, outside strings. In the string row the 1,000
// brackets are plain text, and the escaped quote does not end the string, so the two braces after
// it do not count either. The closers row starts with four ] that must not lower the count: if
// they did, a depth one past the bound would look like three below it.
INSTANTIATE_TEST_SUITE_P(
    Depths, AnswerBodies,
    ::testing::Values(
        AnswerCase{"at_the_bound", nested(kMaxAnswerDepth), true},
        AnswerCase{"one_past_the_bound", nested(kMaxAnswerDepth + 1), false},
        AnswerCase{"objects_past_the_bound",
                   [] {
                     std::string text;
                     // With <= the loop runs kMaxAnswerDepth + 1 times, one object more than
                     // allowed, and as many braces close them below.
                     for (std::size_t i = 0; i <= kMaxAnswerDepth; ++i) text += "{\"a\":";
                     return text + "1" + std::string(kMaxAnswerDepth + 1, '}');
                   }(),
                   false},
        AnswerCase{"deep_enough_to_end_the_process", nested(100'000), false},
        AnswerCase{"brackets_inside_strings_do_not_count",
                   "{\"a\":\"" + std::string(1000, '[') + "\\\"{{\"}", true},
        AnswerCase{"unbalanced_closers_do_not_hide_depth",
                   "]]]]" + nested(kMaxAnswerDepth + 1), false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EventPayload, TextThatIsNotUtf8ReachesThePageAsReplacementCharacters) {
  // The byte FF can occur nowhere in UTF-8, and a plain dump() of nlohmann::json throws on it. The
  // payload text must come out all the same, with just that byte replaced and "ok" untouched.
  const nlohmann::ordered_json links = {"com.hourglade.desktop://a\xff/b", "ok"};
  EXPECT_EQ(event_payload_text(links), "[\"com.hourglade.desktop://a\xEF\xBF\xBD/b\",\"ok\"]");
}

TEST(AnswerBodies, KeepTheKeysInTheOrderReceived) {
  // The keys are out of alphabetical order at both levels. nlohmann::json sorts the keys of an
  // object, so the answer has to be held in an ordered type to come back out as the same text.
  const auto body = parse_answer_body(R"({"z":1,"data":{"outcome":"alive","b":2,"a":3},"m":0})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), R"({"z":1,"data":{"outcome":"alive","b":2,"a":3},"m":0})");
}

// --- Stops with nothing armed, the tray stop and the stop on quit ----------------------------

struct ArmedSession {
  std::shared_ptr<SharedSession> session = std::make_shared<SharedSession>();
  // Sets the four values that arm a session and points it at the given origin, so commands reach
  // the test's server. The check is EXPECT and not ASSERT, since ASSERT returns from the function
  // and a constructor does not allow that.
  explicit ArmedSession(const std::string& origin) {
    RuntimeConfig config;
    config.access_token = "tok";
    config.timer_id = "t-1";
    config.device_id = "dev";
    config.api_base_url = origin;
    EXPECT_TRUE(apply_runtime_config(*session, config, origin));
  }
};

TEST(StopActive, NothingArmedSendsNothingAndEmitsNothing) {
  // The server would answer, so the empty request list below shows that nothing was sent, not that
  // sending failed.
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, "{}"); });
  SharedSession session;
  RuntimeConfig config;
  config.timer_id = "t-1";  // a timer, but signed out
  config.device_id = "dev";
  ASSERT_TRUE(apply_runtime_config(session, config, server.origin()));
  FakeShell shell;
  auto client = make_http_client(2s);
  ASSERT_TRUE(client);
  stop_active(shell, session, **client, "user", std::nullopt);
  stop_active(shell, session, **client, "idle", 500);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(shell.emitted.empty());
}

TEST(TrayStop, PostsAUserStopWithoutIdleSecondsAndEmitsAShellStop) {
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, R"({"data":{}})"); });
  ArmedSession armed(server.origin());
  FakeShell shell;
  spawn_tray_stop(shell, armed.session);
  ASSERT_TRUE(shell.wait_for([&] { return !shell.emitted.empty(); }));
  // The event may be out before the task has ended; joining it makes sure that the session is
  // settled before it is read below.
  shell.join_tasks();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = Json::parse(requests[0].body);
  EXPECT_EQ(body["reason"], "user");
  EXPECT_FALSE(body.contains("idleSeconds"));
  EXPECT_EQ(shell.emitted[0].payload["kind"], "shell-stop");
  EXPECT_FALSE(runtime_needs_idle_sample(*armed.session));
  EXPECT_TRUE(shell.exit_requests.empty());
}

// While the window is hidden, a heartbeat that changes nothing is not handed to the page; every
// other outcome is, hidden or not.
struct HandOverCase {
  const char* name;
  const char* kind;
  int status;
  const char* body;
  bool hidden;
  bool handed_over;
};

class HandOver : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(HandOver, WithholdsOnlyRoutineHeartbeatsWhileHidden) {
  const auto& c = GetParam();
  LoopbackServer server([&](const ReceivedRequest&) { return http_reply(c.status, c.body); });
  ArmedSession armed(server.origin());
  FakeShell shell;
  shell.hidden_window = c.hidden;
  auto client = make_http_client(2s);
  ASSERT_TRUE(client);
  // There is a context only while the session is armed, and posting may end the timer, so it is
  // taken first.
  const auto context = command_context(*armed.session);
  ASSERT_TRUE(context);
  post_runtime_command(shell, *armed.session, **client, *context, c.kind, kHeartbeatPath,
                       Json::object());
  // The command must have gone out in each case, so that an empty event list means a withheld
  // answer and not a failed post.
  ASSERT_EQ(server.requests().size(), 1u);
  ASSERT_EQ(shell.emitted.size(), c.handed_over ? 1u : 0u);
  if (c.handed_over) EXPECT_EQ(shell.emitted[0].payload["status"], c.status);
}

// An answer is withheld only if everything holds at once: the window is hidden, the kind is
// heartbeat, the status is 200, the outcome is "running" and no code says "timer_changed". The
// other rows break at least one of these. A 503 with the outcome "running" is handed over, for
// example, and so is a 200 without an outcome.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandOver,
    ::testing::Values(
        HandOverCase{"running_hidden", "heartbeat", 200, R"({"data":{"outcome":"running"}})", true,
                     false},
        HandOverCase{"running_shown", "heartbeat", 200, R"({"data":{"outcome":"running"}})", false,
                     true},
        HandOverCase{"stopped_hidden", "heartbeat", 200,
                     R"({"data":{"outcome":"timer_stopped"}})", true, true},
        HandOverCase{"discarded_hidden", "heartbeat", 200,
                     R"({"data":{"outcome":"timer_discarded_too_short"}})", true, true},
        HandOverCase{"changed_hidden", "heartbeat", 409, R"({"code":"timer_changed"})", true,
                     true},
        HandOverCase{"expired_token_hidden", "heartbeat", 401, R"({"code":"unauthorized"})", true,
                     true},
        HandOverCase{"service_error_hidden", "heartbeat", 503,
                     R"({"data":{"outcome":"running"}})", true, true},
        HandOverCase{"no_outcome_hidden", "heartbeat", 200, R"({})", true, true},
        // The host forgets the timer on "timer_changed" whatever the outcome says; the page
        // must hear of it, or it keeps a timer the host no longer guards.
        HandOverCase{"changed_running_hidden", "heartbeat", 200,
                     R"({"code":"timer_changed","data":{"outcome":"running"}})", true, true},
        HandOverCase{"idle_stop_hidden", "idle-stop", 200, R"({"data":{"outcome":"running"}})",
                     true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuitStop, NothingArmedExitsAtOnce) {
  RuntimeState state;
  FakeShell shell;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(begin_quit(shell, state));
  ASSERT_TRUE(shell.wait_for([&] { return !shell.exit_requests.empty(); }, 6s));
  const auto took = std::chrono::steady_clock::now() - started;
  shell.join_tasks();
  EXPECT_EQ(shell.exit_requests, std::vector<int>{0});
  EXPECT_TRUE(shell.emitted.empty());
  std::printf("[figure] quit with nothing armed: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
}

TEST(QuitStop, SilentServiceHoldsTheExitOnlyUntilTheTimeOut) {
  // Accepts the connection and never answers.
  LoopbackServer server([](const ReceivedRequest&) {
    ScriptedReply reply = http_reply(200, "{}");
    // Longer than the 6 s waited for the exit below, so the test passes only if the stop gives up
    // by itself.
    reply.delay = 20s;
    return reply;
  });
  ArmedSession armed(server.origin());
  RuntimeState state;
  state.runtime_session = armed.session;
  FakeShell shell;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(begin_quit(shell, state));
  // A second exit request passes at once.
  EXPECT_FALSE(begin_quit(shell, state));
  ASSERT_TRUE(shell.wait_for([&] { return !shell.exit_requests.empty(); }, 6s));
  const auto took = std::chrono::steady_clock::now() - started;
  shell.join_tasks();
  EXPECT_EQ(shell.exit_requests, std::vector<int>{0});
  ASSERT_EQ(shell.emitted.size(), 1u);
  // Turned into Json so that the comparison does not depend on the order of the keys.
  EXPECT_EQ(Json(shell.emitted[0].payload),
            (Json{{"kind", "shell-stop"}, {"status", 0}, {"body", {{"code", "network_unavailable"}}}}));
  EXPECT_EQ(Json::parse(server.requests().at(0).body)["reason"], "exit");
  // Unanswered, the stop proves nothing about the timer, so the session must stay armed. By the
  // clearing rule, status 0 is no success and the code is not "timer_changed".
  EXPECT_TRUE(runtime_needs_idle_sample(*armed.session));
  std::printf("[figure] quit with the service silent: %.0f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
}

TEST(QuitStop, SettledStopForgetsTheTimerThenExits) {
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, R"({"data":{}})"); });
  ArmedSession armed(server.origin());
  RuntimeState state;
  state.runtime_session = armed.session;
  FakeShell shell;
  // Called directly, the stop runs to its end before the call returns, so nothing is waited for or
  // joined.
  run_quit_stop(shell, state);
  EXPECT_TRUE(state.quit_stop_over);
  EXPECT_EQ(shell.exit_requests, std::vector<int>{0});
  EXPECT_EQ(shell.emitted.at(0).payload["status"], 200);
  EXPECT_FALSE(runtime_needs_idle_sample(*armed.session));
}

TEST(QuitStop, OnlyTheFirstOfManyConcurrentExitRequestsStartsTheStop) {
  RuntimeState state;
  FakeShell shell;
  std::atomic<int> started{0};
  {
    // The threads are joined where this block ends, so all eight requests have returned before
    // join_tasks() is called.
    std::vector<std::jthread> requests;
    for (int i = 0; i < 8; ++i) {
      requests.emplace_back([&] {
        if (begin_quit(shell, state)) ++started;
      });
    }
  }
  shell.join_tasks();
  // The stop may already be over when a late thread asks, as nothing is armed. Its request must
  // then pass as well, without a second stop or a second exit.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(shell.exit_requests, std::vector<int>{0});
}

// A logout sends SIGTERM and SIGHUP in a row, and the session manager may ask as well: the
// system's exit requests that come while the stop on quit is out are held back with the first,
// so that only the stop's own time-out can cut it short. The user quitting a second time still
// ends the app at once. Here the service holds the stop's answer until the test lets it go.
struct LaterRequestCase {
  const char* name;
  ExitOrigin first;
  ExitOrigin later;
  bool held_while_the_stop_is_out;
};

class QuitStopLaterRequest : public ::testing::TestWithParam<LaterRequestCase> {};

TEST_P(QuitStopLaterRequest, IsHeldBackOnlyWhileTheStopIsOutAndOnlyFromTheSystem) {
  const LaterRequestCase& c = GetParam();
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  LoopbackServer server([answered](const ReceivedRequest&) {
    // Bounded, so that a test that never reaches set_value() cannot hang the server for good.
    answered.wait_for(10s);
    return http_reply(200, R"({"data":{}})");
  });
  ArmedSession armed(server.origin());
  RuntimeState state;
  state.runtime_session = armed.session;
  FakeShell shell;

  EXPECT_TRUE(begin_quit(shell, state, c.first)) << "the first request is always held back";
  // True means held back. The request is made twice because being held once must not let the next
  // one through.
  EXPECT_EQ(begin_quit(shell, state, c.later), c.held_while_the_stop_is_out);
  EXPECT_EQ(begin_quit(shell, state, c.later), c.held_while_the_stop_is_out) << "and again";
  EXPECT_TRUE(shell.wait_for([&] { return shell.exit_requests.empty(); }, 0ms));

  answer.set_value();
  ASSERT_TRUE(shell.wait_for([&] { return !shell.exit_requests.empty(); }, 10s));
  shell.join_tasks();
  // The stop went out once, was answered and settled the timer; then the app asked to exit,
  // and from now on every request passes, the system's too.
  EXPECT_EQ(shell.exit_requests, std::vector<int>{0});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(Json::parse(server.requests()[0].body)["reason"], "exit");
  EXPECT_EQ(shell.emitted.at(0).payload["status"], 200);
  EXPECT_FALSE(runtime_needs_idle_sample(*armed.session));
  EXPECT_FALSE(begin_quit(shell, state, ExitOrigin::system));
  EXPECT_FALSE(begin_quit(shell, state, ExitOrigin::application));
}

// Only the later origin decides: a system request is held back and one from the application
// passes, whoever asked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuitStopLaterRequest,
    ::testing::Values(
        // A logout: SIGTERM, then SIGHUP (or SIGINT, or the session manager's query).
        LaterRequestCase{"signal_then_signal", ExitOrigin::system, ExitOrigin::system, true},
        // The user quits from the tray and logs out before the stop is answered.
        LaterRequestCase{"quit_then_logout", ExitOrigin::application, ExitOrigin::system, true},
        // The user quits twice, or quits after a signal: they want it gone now.
        LaterRequestCase{"quit_then_quit", ExitOrigin::application, ExitOrigin::application,
                         false},
        LaterRequestCase{"signal_then_quit", ExitOrigin::system, ExitOrigin::application,
                         false}),
    [](const auto& p) { return std::string(p.param.name); });

// With nothing guarded the stop is over at once: a signal right after the app's own exit
// request passes, as does one after the quit.
TEST(QuitStop, NothingArmedHoldsNoLaterSignalBack) {
  RuntimeState state;
  FakeShell shell;
  EXPECT_TRUE(begin_quit(shell, state, ExitOrigin::system));
  ASSERT_TRUE(shell.wait_for([&] { return !shell.exit_requests.empty(); }, 10s));
  shell.join_tasks();
  EXPECT_TRUE(state.quit_stop_over);
  // The same pair of requests as in the signal_then_signal row, but the stop is over by now, so
  // the second passes.
  EXPECT_FALSE(begin_quit(shell, state, ExitOrigin::system));
}

}  // namespace
}  // namespace hourglade
