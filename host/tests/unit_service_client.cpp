// The libcurl client and the runtime commands against a real loopback server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "build_constants.h"
#include "fake_shell.h"
#include "loopback_server.h"
#include "runtime/runtime_commands.h"
#include "service/http_client.h"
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

// Goes into every config built below, and the test on failures searches error texts for this same
// value.
constexpr const char* kToken = "secret-access-token";

// The 2s default leaves a loopback answer ample room. The outcome cases pass 800ms instead, so
// that their 3s stalls run past the limit.
std::unique_ptr<HttpClient> client(std::chrono::milliseconds timeout = 2s) {
  auto made = make_http_client(timeout);
  // ASSERT_ macros return void and can't be used in a function with a result, so a failed creation
  // is recorded here and the caller gets null.
  EXPECT_TRUE(made);
  return made ? std::move(*made) : nullptr;
}

// Builds the smallest config these tests need. The stop body later shows project_id and timer_id,
// and the heartbeat headers show device_id and the token, so a changed value here has to change
// there too.
RuntimeConfig config_for(const std::string& origin, std::string timer_id = "t-1") {
  RuntimeConfig config;
  config.access_token = kToken;
  config.timer_id = std::move(timer_id);
  config.device_id = "dev-7";
  config.api_base_url = origin;
  config.project_id = "p-1";
  config.started_at_ms = 1;
  return config;
}

// A session with a timer already configured. It needs the server's origin, so the server is made
// first in each test. The same origin is given both inside the config and as the separate argument
// of apply_runtime_config.
struct Armed {
  SharedSession session;
  explicit Armed(const std::string& origin) {
    EXPECT_TRUE(apply_runtime_config(session, config_for(origin), origin));
  }
  // Copies the id out while the session's lock is held, so the caller compares a value of its own.
  // An empty result means the timer was cleared.
  std::optional<std::string> timer_id() {
    std::optional<std::string> id;
    session.with_lock([&](RuntimeSession& s) { id = s.timer_id; });
    return id;
  }
};

// Takes the shell's lock for the whole reading. With no event it returns a JSON null after the
// failed size check, which keeps emitted[0] from being read out of bounds and makes the caller's
// comparison fail too.
Json only_event(FakeShell& shell) {
  std::lock_guard lock(shell.mutex_);
  EXPECT_EQ(shell.emitted.size(), 1u);
  if (shell.emitted.empty()) return nullptr;
  EXPECT_EQ(shell.emitted[0].event, "timer-runtime-event");
  std::vector<std::string> keys;
  for (const auto& item : shell.emitted[0].payload.items()) keys.push_back(item.key());
  // Checks the key order here because the returned Json sorts its keys and would hide it: body,
  // kind, status instead of kind, status, body.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "status", "body"}));
  return shell.emitted[0].payload;
}

// --- Request bytes -----------------------------------------------------------------------------

TEST(ServiceClient, HeartbeatCarriesExactlyTheServiceHeadersAndBody) {
  // An answer with no outcome leaves the timer armed, so nothing but the request matters in this
  // test.
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, R"({"data":{}})"); });
  Armed armed(server.origin());
  FakeShell shell;
  auto http = client();
  heartbeat(shell, armed.session, *http, *command_context(armed.session));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line(), "POST /api/v1/timer/heartbeat HTTP/1.1");
  // Compares the whole list, so an extra header fails as surely as a missing one, for instance the
  // Accept line libcurl adds by default, and so does a different order. The length 17 is that of
  // {"timerId":"t-1"}: two braces, nine characters for the key, a colon and five for the value.
  EXPECT_EQ(requests[0].header_lines(),
            (std::vector<std::string>{
                "Host: 127.0.0.1:" + std::to_string(server.port()),
                std::string("Authorization: Bearer ") + kToken,
                "X-Hourglade-Device-Id: dev-7",
                "X-Hourglade-App-Version: 0.1.0",
                "Content-Type: application/json",
                "Content-Length: 17",
            }));
  EXPECT_EQ(requests[0].body, R"({"timerId":"t-1"})");
}

TEST(ServiceClient, StopBodyHasSortedKeysAndAFreshOperationIdEachTime) {
  // The 500 is needed: a stop answered with 200 clears the timer, and the second stop would have
  // none left to send.
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(500, "{}"); });
  Armed armed(server.origin());
  FakeShell shell;
  auto http = client();
  stop_active(shell, armed.session, *http, "idle", 400);
  stop_active(shell, armed.session, *http, "idle", 400);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The whole body must match, with keys in alphabetical order and description present as null.
  // The one capture group is the operation id in the form of a random UUID: the third block starts
  // with 4 and the fourth with 8, 9, a or b.
  const std::regex shape(
      R"re(\{"description":null,"idleSeconds":400,"operationId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","projectId":"p-1","reason":"idle","timerId":"t-1"\})re");
  // The matches hold iterators into the request bodies, so the local copy in requests has to stay
  // alive until the ids are compared.
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(requests[0].body, first, shape)) << requests[0].body;
  ASSERT_TRUE(std::regex_match(requests[1].body, second, shape)) << requests[1].body;
  EXPECT_NE(first[1].str(), second[1].str());
  EXPECT_EQ(requests[0].request_line(), "POST /api/v1/timer/stop HTTP/1.1");
}

// --- Outcomes: the event and the clearing rule ------------------------------------------------

enum class Command { heartbeat, idle_stop, tray_stop };

// One scripted answer and what must follow from it. status 0 stands for no HTTP status received,
// body is what the event carries, which isn't always what the server sent, and clears tells
// whether the timer id is gone afterwards.
struct OutcomeCase {
  const char* name;
  Command command;
  ScriptedReply reply;
  int status;
  Json body;
  bool clears;
};

// Stalls five bytes before the end, just ahead of ve"}}, so the status and headers have gone out
// but the JSON is cut off. The 3s pause outlasts the 800ms client, and the event keeps the status
// 200 with an invalid body.
ScriptedReply stalled_body() {
  auto reply = http_reply(200, R"({"data":{"outcome":"alive"}})");
  reply.stall_at = reply.bytes.size() - 5;
  reply.stall = 3s;
  return reply;
}
// Holds back the whole answer for 3s, status line included. The 800ms client therefore has no
// status to report, unlike with the stalled body, and the event shows 0.
ScriptedReply late_answer() {
  auto reply = http_reply(200, "{}");
  reply.delay = 3s;
  return reply;
}
ScriptedReply dropped() {
  ScriptedReply reply;
  reply.drop = true;
  return reply;
}

// In the cases below this body goes with status 0, and kInvalid goes with a status that did arrive
// but whose body could not be used.
const Json kNetwork = {{"code", "network_unavailable"}};
const Json kInvalid = {{"code", "invalid_server_response"}};

class Outcomes : public ::testing::TestWithParam<OutcomeCase> {};

// Runs one command against one scripted answer, then checks the single event first and the session
// second. The commands return after the event is emitted, so no waiting is needed here.
TEST_P(Outcomes, BecomeOneEventAfterTheClearingRule) {
  const auto& c = GetParam();
  LoopbackServer server([&](const ReceivedRequest&) { return c.reply; });
  Armed armed(server.origin());
  FakeShell shell;
  // Must stay well below the 3s of the stalled and late answers, or those cases would see a
  // complete reply.
  auto http = client(800ms);
  std::optional<std::string> timer_when_emitted = "unset";
  switch (c.command) {
    case Command::heartbeat:
      heartbeat(shell, armed.session, *http, *command_context(armed.session));
      break;
    case Command::idle_stop:
      // A stop takes its timer from the session itself, while a heartbeat is handed a context made
      // beforehand.
      stop_active(shell, armed.session, *http, "idle", 301);
      break;
    case Command::tray_stop:
      stop_active(shell, armed.session, *http, "user", std::nullopt);
      break;
  }
  const Json event = only_event(shell);
  // The kind follows the reason given to the stop: "idle" becomes idle-stop and "user" becomes
  // shell-stop.
  const char* kind = c.command == Command::heartbeat   ? "heartbeat"
                     : c.command == Command::idle_stop ? "idle-stop"
                                                       : "shell-stop";
  EXPECT_EQ(event, (Json{{"kind", kind}, {"status", c.status}, {"body", c.body}}));
  EXPECT_EQ(armed.timer_id().has_value(), !c.clears);
}

// Heartbeats clear the timer on the outcomes timer_stopped and timer_discarded_too_short and on
// the code timer_changed; a plain 404 keeps it. Stops clear it on 200, on 204 even though the
// empty body is invalid, and on timer_changed; 401, 500, 502 and a lost answer keep it. A stray
// 0xFF byte inside JSON text becomes U+FFFD, the bytes EF BF BD, and does not void the body. The
// oversized body is kMaxAnswerBytes letters plus two quotes, so two bytes over that constant.
INSTANTIATE_TEST_SUITE_P(
    Answers, Outcomes,
    ::testing::Values(
        OutcomeCase{"heartbeat_alive", Command::heartbeat,
                    http_reply(200, R"({"data":{"outcome":"alive"}})"), 200,
                    Json::parse(R"({"data":{"outcome":"alive"}})"), false},
        OutcomeCase{"heartbeat_no_outcome", Command::heartbeat, http_reply(200, R"({"data":{}})"),
                    200, Json::parse(R"({"data":{}})"), false},
        OutcomeCase{"heartbeat_timer_stopped", Command::heartbeat,
                    http_reply(200, R"({"data":{"outcome":"timer_stopped"}})"), 200,
                    Json::parse(R"({"data":{"outcome":"timer_stopped"}})"), true},
        OutcomeCase{"heartbeat_discarded", Command::heartbeat,
                    http_reply(200, R"({"data":{"outcome":"timer_discarded_too_short"}})"), 200,
                    Json::parse(R"({"data":{"outcome":"timer_discarded_too_short"}})"), true},
        OutcomeCase{"heartbeat_404_not_changed", Command::heartbeat,
                    http_reply(404, R"({"code":"not_found"})"), 404,
                    Json::parse(R"({"code":"not_found"})"), false},
        OutcomeCase{"heartbeat_409_changed", Command::heartbeat,
                    http_reply(409, R"({"code":"timer_changed","detail":"x"})"), 409,
                    Json::parse(R"({"code":"timer_changed","detail":"x"})"), true},
        OutcomeCase{"heartbeat_204_empty", Command::heartbeat, http_reply(204, ""), 204, kInvalid,
                    false},
        OutcomeCase{"stop_200", Command::idle_stop, http_reply(200, R"({"data":{}})"), 200,
                    Json::parse(R"({"data":{}})"), true},
        OutcomeCase{"stop_204_empty", Command::tray_stop, http_reply(204, ""), 204, kInvalid, true},
        OutcomeCase{"stop_409_changed", Command::tray_stop,
                    http_reply(409, R"({"code":"timer_changed"})"), 409,
                    Json::parse(R"({"code":"timer_changed"})"), true},
        OutcomeCase{"stop_500", Command::idle_stop, http_reply(500, R"({"code":"boom"})"), 500,
                    Json::parse(R"({"code":"boom"})"), false},
        OutcomeCase{"stop_401", Command::idle_stop, http_reply(401, R"({"code":"unauthorized"})"),
                    401, Json::parse(R"({"code":"unauthorized"})"), false},
        OutcomeCase{"stop_html_502", Command::idle_stop,
                    http_reply(502, "<html><body>Bad gateway</body></html>", "text/html"), 502,
                    kInvalid, false},
        OutcomeCase{"heartbeat_not_utf8_json", Command::heartbeat,
                    http_reply(200, "{\"data\":{\"outcome\":\"x\xff\"}}"), 200,
                    Json::parse("{\"data\":{\"outcome\":\"x\xEF\xBF\xBD\"}}"), false},
        OutcomeCase{"heartbeat_binary_body", Command::heartbeat, http_reply(200, "\xff\xfe\x00\x01"),
                    200, kInvalid, false},
        OutcomeCase{"heartbeat_dropped", Command::heartbeat, dropped(), 0, kNetwork, false},
        OutcomeCase{"stop_dropped", Command::idle_stop, dropped(), 0, kNetwork, false},
        OutcomeCase{"stop_no_status_before_timeout", Command::idle_stop, late_answer(), 0,
                    kNetwork, false},
        OutcomeCase{"heartbeat_timeout_while_reading", Command::heartbeat, stalled_body(), 200,
                    kInvalid, false},
        // Nested deep enough that copying or serialising it recursively overflows the stack.
        OutcomeCase{"heartbeat_nested_100000_deep", Command::heartbeat,
                    http_reply(200, std::string(100'000, '[') + std::string(100'000, ']')), 200,
                    kInvalid, false},
        OutcomeCase{"stop_body_past_the_size_bound", Command::tray_stop,
                    http_reply(500, "\"" + std::string(kMaxAnswerBytes, 'x') + "\""), 500,
                    kInvalid, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Nothing listens on the port, so the stop fails before any status exists. The timer stays armed
// because the service never confirmed the stop.
TEST(ServiceClient, RefusedConnectionIsNetworkUnavailable) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  Armed armed(origin);
  FakeShell shell;
  auto http = client();
  stop_active(shell, armed.session, *http, "user", std::nullopt);
  EXPECT_EQ(only_event(shell), (Json{{"kind", "shell-stop"}, {"status", 0}, {"body", kNetwork}}));
  EXPECT_TRUE(armed.timer_id());
}

TEST(ServiceClient, HeaderWithControlCharacterIsNeverSent) {
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, "{}"); });
  SharedSession session;
  auto config = config_for(server.origin());
  // Written out as it stands, the CR LF would end the device header and start a second header of
  // the caller's choosing.
  config.device_id = "dev\r\nX-Injected: 1";
  // The config itself is accepted with this id, so the refusal checked below comes from the
  // request stage.
  ASSERT_TRUE(apply_runtime_config(session, config, server.origin()));
  FakeShell shell;
  auto http = client();
  heartbeat(shell, session, *http, *command_context(session));
  EXPECT_EQ(only_event(shell), (Json{{"kind", "heartbeat"}, {"status", 0}, {"body", kNetwork}}));
  // The event alone would look the same for a lost connection; the empty list shows that not even
  // a partial request was recorded.
  EXPECT_TRUE(server.requests().empty());
}

// Covers a refused connection, plain HTTP to a remote host and text that is no URL. The token also
// ends in a newline, which makes its header unfit to send. Whichever check stops the call, the
// error text must not quote the token.
TEST(ServiceClient, FailuresNeverRevealTheAccessToken) {
  auto http = client();
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/x",
                                 std::string("http://remote.example/x"), std::string("nonsense")}) {
    const auto answer =
        http->post(url, service_request_headers(std::string(kToken) + "\n", "dev"), "{}");
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().find(kToken), std::string::npos) << answer.error();
  }
}

TEST(ServiceClient, PlainHttpIsRefusedBeyondLoopback) {
  auto http = client();
  const auto answer = http->post("http://192.0.2.1:9/api/v1/timer/heartbeat",
                                 service_request_headers("t", "d"), "{}");
  ASSERT_FALSE(answer);
  // The exact text tells a refusal by the URL rule from a connection that was tried and failed,
  // which would also give no answer.
  EXPECT_EQ(answer.error(), "the request URL must use HTTPS");
}

TEST(ServiceClient, AnswerForAReplacedTimerLeavesTheNewTimerArmed) {
  // Set after the server starts; atomic because the only other ordering is the socket.
  std::atomic<SharedSession*> shared{nullptr};
  // While the stop of t-1 is on the wire, the page configures t-2.
  LoopbackServer server([&](const ReceivedRequest&) {
    // Runs in the server's handler before the reply is returned, so the session already holds t-2
    // when the client reads the 200. That 200 would clear the timer of an ordinary stop; here it
    // belongs to t-1 and must leave t-2 alone.
    const std::string origin = "https://replaced.test";
    EXPECT_TRUE(apply_runtime_config(*shared.load(), config_for(origin, "t-2"), origin));
    return http_reply(200, R"({"data":{"discarded":false}})");
  });
  Armed armed(server.origin());
  // The handler needs the session and the session needs the server's origin, so the pointer is
  // filled in last. It has to be set before the stop, since the handler dereferences it.
  shared = &armed.session;
  FakeShell shell;
  auto http = client();
  stop_active(shell, armed.session, *http, "idle", 300);
  EXPECT_EQ(armed.timer_id(), "t-2");
  // The page still hears about the stop of the old timer, although nothing was cleared.
  EXPECT_EQ(only_event(shell)["status"], 200);
}

TEST(ServiceClient, TimerIsForgottenBeforeTheEventIsEmitted) {
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, "{}"); });
  Armed armed(server.origin());
  // A shell whose emit looks at the session at the moment of the event.
  struct Observing : FakeShell {
    SharedSession* session = nullptr;
    // Stays empty until emit runs, so the comparison with false at the end also fails if no event
    // was emitted.
    std::optional<bool> armed_at_emit;
    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
      // Samples the session before passing the event on. If the timer were cleared only after
      // emit, this would read true.
      armed_at_emit = runtime_needs_idle_sample(*session);
      return FakeShell::emit(event, payload);
    }
  } shell;
  shell.session = &armed.session;
  auto http = client();
  stop_active(shell, armed.session, *http, "user", std::nullopt);
  EXPECT_EQ(shell.armed_at_emit, false);
}

TEST(ServiceClient, HeartbeatsReuseOneConnection) {
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, R"({"data":{}})"); });
  Armed armed(server.origin());
  FakeShell shell;
  auto http = client();
  // One context serves all the rounds: the answers carry no outcome, so the timer is never cleared
  // between them.
  const auto context = *command_context(armed.session);
  for (int i = 0; i < 100; ++i) heartbeat(shell, armed.session, *http, context);
  EXPECT_EQ(server.requests().size(), 100u);
  // The same client object sends all 100 requests, and its connection has to survive from one call
  // to the next. A client that set up a new connection per request would show 100 here.
  EXPECT_EQ(server.connections(), 1);
}

TEST(ServiceClient, OpensANewConnectionWhenTheServerClosedTheLastOne) {
  LoopbackServer server([](const ReceivedRequest&) {
    // Connection: close tells the client not to reuse the connection, so three posts need three
    // connections. The second and third must succeed without the caller noticing.
    return ScriptedReply{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"};
  });
  auto http = client();
  const auto headers = service_request_headers("t", "d");
  for (int i = 0; i < 3; ++i) {
    const auto answer = http->post(server.origin() + "/x", headers, "{}");
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(server.connections(), 3);
}

// --- Where the local CA is looked for -----------------------------------------------------------

struct CaPlace {
  // Names the test case and is also part of its temporary directory, so it must be unique and hold
  // only letters, digits and underscores.
  const char* name;
  bool set_xdg;      // XDG_DATA_HOME set to <tmp>/xdg (else set to the empty text)
  bool file_in_xdg;  // ca.pem under <tmp>/xdg/hourglade-local
  bool file_in_home;  // ca.pem under <tmp>/home/.local/share/hourglade-local
  const char* expected;  // relative to <tmp>, or "" for none
};

class LocalCaFile : public ::testing::TestWithParam<CaPlace> {};

TEST_P(LocalCaFile, FollowsXdgDataHomeThenHome) {
  const auto& c = GetParam();
  // The process id and case name keep test processes running at the same time out of each other's
  // files.
  const auto root = std::filesystem::temp_directory_path() /
                    ("hg-runtime-ca-" + std::to_string(::getpid()) + "-" + c.name);
  std::filesystem::remove_all(root);
  // Creates the directory only together with its file, so a case without the file has no
  // hourglade-local directory there either.
  auto place = [&](const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "hourglade-local");
    std::ofstream(dir / "hourglade-local" / "ca.pem") << "pem";
  };
  if (c.file_in_xdg) place(root / "xdg");
  if (c.file_in_home) place(root / "home" / ".local" / "share");
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps an
  // unset variable apart from one set to the empty text, so each is restored as it was.
  const std::optional<std::string> xdg_before =
      saved_xdg ? std::optional<std::string>(saved_xdg) : std::nullopt;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", c.set_xdg ? (root / "xdg").c_str() : "", 1);

  // Called between setting and restoring the variables, with the files still in place. The result
  // is only compared at the end, after the environment is back.
  const std::string found = local_ca_file();

  ::setenv("HOME", saved_home.c_str(), 1);
  if (xdg_before) {
    ::setenv("XDG_DATA_HOME", xdg_before->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  std::filesystem::remove_all(root);
  // Looks at the first character of expected: for "" that is the terminating zero, so an empty
  // path is wanted, otherwise the text is joined to the root.
  EXPECT_EQ(found, *c.expected ? (root / c.expected).string() : std::string());
}

// The first case has both files and XDG_DATA_HOME wins. In the second it is set but holds no file,
// and the one under HOME is not used as a fallback. An empty XDG_DATA_HOME does lead to HOME.
INSTANTIATE_TEST_SUITE_P(
    Places, LocalCaFile,
    ::testing::Values(
        CaPlace{"xdg", true, true, true, "xdg/hourglade-local/ca.pem"},
        CaPlace{"xdg_without_file", true, false, true, ""},
        CaPlace{"empty_xdg_uses_home", false, false, true,
                "home/.local/share/hourglade-local/ca.pem"},
        CaPlace{"nowhere", false, false, false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LoopbackHost, OnlyTheThreeLoopbackNames) {
  // The IPv6 name is accepted both bare and in the brackets it has inside a URL.
  for (const char* host : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // A name that merely starts with localhost, another address of the loopback network, the
  // wildcard addresses and the empty text are all refused, so a prefix comparison would not do.
  for (const char* host : {"localhost.example", "127.0.0.2", "LOCALHOST.", "0.0.0.0", "", "::"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

// --- TLS with a CA made here ------------------------------------------------------------------

class TlsClient : public ::testing::Test {
 protected:
  // Points XDG_DATA_HOME at a directory of the test's own, so a local CA installed on the machine
  // can't make the untrusted case pass or fail by chance.
  void SetUp() override {
    if (!build::kTrustLocalCa) GTEST_SKIP() << "this build trusts the system store only";
    const char* previous = std::getenv("XDG_DATA_HOME");
    if (previous) previous_ = previous;
    data_home_ = std::filesystem::temp_directory_path() /
                 ("hg-runtime-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_home_);
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    // The error_code overload doesn't throw when a file can't be removed. Removing the directory
    // matters between tests, as they share its name and a CA left behind would be trusted in the
    // next one.
    std::error_code ignored;
    std::filesystem::remove_all(data_home_, ignored);
  }
  // Writes to the place local_ca_file finds under XDG_DATA_HOME. The test that uses it calls it
  // before making the client.
  void trust_test_ca() { certificates_.write_ca_pem(data_home_ / "hourglade-local" / "ca.pem"); }

  testing::TestCertificates certificates_;
  std::filesystem::path data_home_;
  // Empty when the variable was not set before, which TearDown answers by unsetting it.
  std::optional<std::string> previous_;
};

// No CA is written here, so the handshake fails. To the page this looks like any network failure,
// and the empty request list shows that the headers, with the access token, never reached the
// server.
TEST_F(TlsClient, UntrustedCertificateGetsNoAnswer) {
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, "{}"); },
                        &certificates_);
  Armed armed(server.origin());
  FakeShell shell;
  auto http = client();
  heartbeat(shell, armed.session, *http, *command_context(armed.session));
  EXPECT_EQ(only_event(shell), (Json{{"kind", "heartbeat"}, {"status", 0}, {"body", kNetwork}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsClient, CertificateForAnotherHostIsRefusedEvenWithTheCaTrusted) {
  testing::TestCertificates other_host("DNS:service.example");
  // Trusting the issuer leaves the host name as the reason for refusal: the certificate is for
  // service.example, not for the host the client calls.
  other_host.write_ca_pem(data_home_ / "hourglade-local" / "ca.pem");
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, "{}"); },
                        &other_host);
  auto http = client();
  const auto answer = http->post(server.origin() + "/api/v1/timer/heartbeat",
                                 service_request_headers("t", "d"), "{}");
  EXPECT_FALSE(answer);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsClient, TrustedLocalCaAnswersAndHeartbeatsShareOneHandshake) {
  trust_test_ca();
  LoopbackServer server([](const ReceivedRequest&) { return http_reply(200, R"({"data":{}})"); },
                        &certificates_);
  Armed armed(server.origin());
  FakeShell shell;
  auto http = client();
  const auto context = *command_context(armed.session);
  for (int i = 0; i < 100; ++i) heartbeat(shell, armed.session, *http, context);
  {
    // The block releases the shell's lock before the server's counts are read. The size is
    // asserted first, as back() on an empty list is undefined.
    std::lock_guard lock(shell.mutex_);
    ASSERT_EQ(shell.emitted.size(), 100u);
    EXPECT_EQ(shell.emitted.back().payload["status"], 200);
  }
  EXPECT_EQ(server.requests().size(), 100u);
  // Counts handshakes rather than connections, so it shows that the TLS setup is paid for once
  // across 100 heartbeats.
  EXPECT_EQ(server.handshakes(), 1);
}

}  // namespace
}  // namespace hourglade
