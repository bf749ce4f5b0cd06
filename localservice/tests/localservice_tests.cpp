// End-to-end tests of hourglade-localservice: each test starts the real binary on a free port
// with its own data directory and talks HTTPS to it, trusting only the CA it generated.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "connection_workers.h"
#include "crypto.h"
#include "options.h"
#include "request_bound.h"
#include "service_process.h"
#include "server.h"
#include "store.h"
#include "zone.h"

using namespace localservice;
using namespace localservice::testing;

namespace {

constexpr const char* kEmail = "demo@hourglade.test";
constexpr const char* kPassword = "demo-pass-123";
constexpr const char* kCallback = "com.hourglade.desktop://auth/callback";
constexpr const char* kOrigin = "app://localhost";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

httplib::Headers apikey() { return {{"apikey", public_key()}}; }

httplib::Headers bearer(const std::string& token, const std::string& device = "") {
  httplib::Headers h{{"Authorization", "Bearer " + token}, {"X-Hourglade-App-Version", "0.1.0"}};
  if (!device.empty()) h.emplace("X-Hourglade-Device-Id", device);
  return h;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Direct access to the service's database, for setting up what the API cannot (another user,
// a timer that started an hour ago). The service keeps running meanwhile.
struct Database {
  Store store;
  explicit Database(const std::filesystem::path& dir) {
    auto error = store.open(dir / "hourglade.db", false);
    EXPECT_FALSE(error) << *error;
  }
  std::int64_t count(const std::string& table) {
    std::lock_guard lock(store.mutex());
    return integer(store.query("SELECT COUNT(*) FROM " + table)[0][0]);
  }
};

class LocalService : public ::testing::Test {
 protected:
  virtual std::vector<std::string> options() { return {"--demo-password", kPassword}; }
  virtual void prepare() {}

  void SetUp() override {
    prepare();
    ASSERT_TRUE(svc.start(options())) << svc.stdout_text();
  }

  json sign_in(const std::string& email = kEmail, const std::string& password = kPassword) {
    auto r = svc.call_json("POST", "/auth/v1/token?grant_type=password",
                           {{"email", email}, {"password", password}}, apikey());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }
  std::string token() {
    if (token_.empty()) token_ = sign_in()["access_token"].get<std::string>();
    return token_;
  }
  json account() { return svc.call("GET", "/api/v1/session", "", bearer(token())).body["data"]; }
  std::string workspace(const std::string& role) {
    const json a = account();
    for (auto& ws : a["workspaces"]) {
      if ((role == "viewer") == (ws["role"] == "viewer")) return ws["id"];
    }
    return {};
  }
  json projects(const std::string& ws) {
    return svc.call("GET", "/api/v1/workspaces/" + ws + "/catalog", "", bearer(token()))
        .body["data"]["projects"];
  }
  Reply start_timer(const std::string& op, const std::string& ws, const json& project = nullptr,
                    const json& description = nullptr) {
    return svc.call_json("POST", "/api/v1/timer/start",
                         {{"operationId", op},
                          {"workspaceId", ws},
                          {"platform", "macos"},
                          {"projectId", project},
                          {"description", description}},
                         bearer(token(), "device-1"));
  }
  Reply stop_timer(const std::string& op, const std::string& timer, const std::string& reason,
                   std::optional<int> idle = std::nullopt) {
    json body{{"operationId", op},
              {"timerId", timer},
              {"reason", reason},
              {"projectId", nullptr},
              {"description", "Stopped work"}};
    if (idle) body["idleSeconds"] = *idle;
    return svc.call_json("POST", "/api/v1/timer/stop", body, bearer(token(), "device-1"));
  }
  Reply heartbeat(const std::string& timer) {
    return svc.call_json("POST", "/api/v1/timer/heartbeat", {{"timerId", timer}},
                         bearer(token(), "device-1"));
  }
  Reply add_entry(const std::string& ws, const std::string& op, const std::string& date,
                  const std::string& start, const std::string& end,
                  const std::string& zone = "Europe/Berlin",
                  const std::string& description = "Work") {
    return svc.call_json("POST", "/api/v1/workspaces/" + ws + "/entries",
                         {{"operationId", op},
                          {"description", description},
                          {"date", date},
                          {"startTime", start},
                          {"endTime", end},
                          {"timezone", zone},
                          {"projectId", nullptr},
                          {"tags", json::array()}},
                         bearer(token()));
  }
  Reply list_entries(const std::string& ws, const std::string& day, const std::string& zone,
                     const std::string& cursor = "") {
    std::string path = "/api/v1/workspaces/" + ws + "/entries?from=" + day + "&to=" + day +
                       "&timezone=" + httplib::detail::encode_query_param(zone) + "&limit=200";
    if (!cursor.empty()) path += "&cursor=" + httplib::detail::encode_query_param(cursor);
    return svc.call("GET", path, "", bearer(token()));
  }
  // Follows nextCursor to the end; gives every entry's id in order.
  std::vector<std::string> all_entry_ids(const std::string& ws, const std::string& day,
                                         const std::string& zone, int* pages = nullptr) {
    std::vector<std::string> ids;
    std::string cursor;
    for (int page = 1; page < 50; ++page) {
      auto r = list_entries(ws, day, zone, cursor);
      EXPECT_EQ(r.status, 200) << r.raw;
      for (auto& e : r.body["data"]["entries"]) ids.push_back(e["id"]);
      auto next = r.body["data"]["nextCursor"];
      if (pages) *pages = page;
      if (!next.is_string() || next.get<std::string>().empty()) break;
      cursor = next;
    }
    return ids;
  }

  // Moves a running timer's start back, as if it had been started that long ago on a device
  // that kept it alive with heartbeats (its last one now), so the lease does not end it.
  void started_ago(const std::string& timer, std::int64_t ms) {
    Database db(svc.data_dir());
    std::lock_guard lock(db.store.mutex());
    db.store.exec(
        "UPDATE timers SET started_at_ms = ?, last_heartbeat_ms = ? WHERE id = ?",
        {now_ms() - ms, now_ms(), timer});
  }

  ServiceProcess svc;
  std::string token_;
};

// ---------------------------------------------------------------- TLS and data directory

TEST_F(LocalService, ServesHttpsForLocalhostAndLoopbackAddressesSignedByItsOwnCa) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto r = to_reply(svc.client(host)->Get("/privacy"));
    EXPECT_EQ(r.status, 200) << host;
  }
  httplib::SSLClient untrusting("localhost", svc.port());
  untrusting.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt");
  untrusting.enable_server_certificate_verification(true);
  auto refused = untrusting.Get("/privacy");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
}

TEST_F(LocalService, KeepsPrivateKeysAndSecretsOwnerOnlyAndTheCaAcrossRestarts) {
  for (const char* file : {"ca-key.pem", "server-key.pem", "jwt-secret"}) {
    struct stat st {};
    ASSERT_EQ(::stat((svc.data_dir() / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  const std::string ca = read_text(svc.data_dir() / "ca.pem");
  const std::string refresh = sign_in()["refresh_token"];
  ASSERT_TRUE(svc.start({}));
  EXPECT_EQ(read_text(svc.data_dir() / "ca.pem"), ca);
  // Same database and signing secret: the login survives a restart.
  auto r = svc.call_json("POST", "/auth/v1/token?grant_type=refresh_token",
                         {{"refresh_token", refresh}}, apikey());
  EXPECT_EQ(r.status, 200) << r.raw;
}

TEST_F(LocalService, StopsOnSigtermEvenWhileAClientHoldsAnIdleConnection) {
  auto cli = svc.client();
  cli->set_keep_alive(true);
  ASSERT_TRUE(cli->Get("/privacy"));
  // Generous bound: this catches waiting out the two-minute keep-alive time-out.
  EXPECT_TRUE(svc.terminate_within(std::chrono::seconds(6)));
}

class GeneratedPassword : public LocalService {
  std::vector<std::string> options() override { return {}; }
};

TEST_F(GeneratedPassword, WritesTheGeneratedLoginOnceToAnOwnerOnlyFileAndStoresOnlyAHash) {
  const auto file = svc.data_dir() / "demo-login.txt";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::istringstream lines(read_text(file));
  std::string email, password;
  std::getline(lines, email);
  std::getline(lines, password);
  EXPECT_EQ(email, kEmail);
  EXPECT_GE(password.size(), 12u);
  EXPECT_EQ(svc.stdout_text().find(password), std::string::npos);
  sign_in(email, password);

  svc.stop();
  Database db(svc.data_dir());
  std::lock_guard lock(db.store.mutex());
  auto hash = text(db.store.query("SELECT password_hash FROM users")[0][0]);
  EXPECT_EQ(hash.find(password), std::string::npos);
  EXPECT_EQ(hash.rfind("pbkdf2-sha256$", 0), 0u);
}

// ---------------------------------------------------------------- auth

TEST_F(LocalService, PasswordSignInGivesASessionThatAuthJsAccepts) {
  json s = sign_in();
  EXPECT_EQ(s["token_type"], "bearer");
  EXPECT_EQ(s["expires_in"], 3600);
  EXPECT_NEAR(s["expires_at"].get<double>(), static_cast<double>(now_ms() / 1000 + 3600), 10);
  EXPECT_EQ(s["user"]["email"], kEmail);
  EXPECT_EQ(s["user"]["aud"], "authenticated");
  ASSERT_TRUE(s["refresh_token"].is_string());
  auto user = svc.call("GET", "/auth/v1/user", "", [&] {
    auto h = bearer(s["access_token"]);
    h.emplace("apikey", public_key());
    return h;
  }());
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(user.body["id"], s["user"]["id"]);
}

struct AuthRefusal {
  const char* name;
  std::string path;
  json body;
  bool with_key;
  int status;
  const char* code;
};

TEST_F(LocalService, RefusesBadSignInsInTheShapeAuthJsReads) {
  const std::vector<AuthRefusal> cases = {
      {"wrong password",
       "/auth/v1/token?grant_type=password",
       {{"email", kEmail}, {"password", "wrong-password"}},
       true,
       400,
       "invalid_credentials"},
      {"unknown user",
       "/auth/v1/token?grant_type=password",
       {{"email", "nobody@hourglade.test"}, {"password", kPassword}},
       true,
       400,
       "invalid_credentials"},
      {"no public key",
       "/auth/v1/token?grant_type=password",
       {{"email", kEmail}, {"password", kPassword}},
       false,
       401,
       "no_api_key"},
      {"password not a string",
       "/auth/v1/token?grant_type=password",
       {{"email", kEmail}, {"password", 123}},
       true,
       400,
       "validation_failed"},
      {"unknown refresh token",
       "/auth/v1/token?grant_type=refresh_token",
       {{"refresh_token", "no-such-token"}},
       true,
       400,
       "refresh_token_not_found"},
      {"unknown grant", "/auth/v1/token?grant_type=magic", json::object(), true, 400,
       "validation_failed"},
  };
  for (const auto& c : cases) {
    auto r = svc.call_json("POST", c.path, c.body, c.with_key ? apikey() : httplib::Headers{});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body["error_code"], c.code) << c.name;
    EXPECT_EQ(r.body["code"], c.code) << c.name;
    EXPECT_EQ(r.header("X-Supabase-Api-Version"), "2024-01-01") << c.name;
  }
  auto wrong_key =
      svc.call_json("POST", "/auth/v1/token?grant_type=password",
                    {{"email", kEmail}, {"password", kPassword}}, {{"apikey", public_key() + "x"}});
  EXPECT_EQ(wrong_key.status, 401);
  EXPECT_EQ(sign_in("demo@hourglade.test", kPassword)["user"]["email"], kEmail);
}

TEST_F(LocalService, RefreshRotatesTokensAndAReusedOneEndsTheSession) {
  json first = sign_in();
  auto refresh = [&](const std::string& t) {
    return svc.call_json("POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", t}},
                         apikey());
  };
  auto second = refresh(first["refresh_token"]);
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_NE(second.body["refresh_token"], first["refresh_token"]);
  EXPECT_EQ(svc.call("GET", "/api/v1/session", "", bearer(second.body["access_token"])).status,
            200);

  auto reused = refresh(first["refresh_token"]);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body["error_code"], "refresh_token_already_used");
  EXPECT_EQ(reused.body["msg"], "Invalid Refresh Token: Already Used");
  // The reuse ended the whole session: the newest token and its access token are dead too.
  EXPECT_EQ(refresh(second.body["refresh_token"]).body["error_code"], "refresh_token_not_found");
  EXPECT_EQ(svc.call("GET", "/api/v1/session", "", bearer(second.body["access_token"])).status,
            401);
  // Another session of the same user is unaffected.
  EXPECT_EQ(svc.call("GET", "/api/v1/session", "", bearer(token())).status, 200);
}

TEST_F(LocalService, LocalLogoutEndsOnlyThatSession) {
  json a = sign_in(), b = sign_in();
  auto h = bearer(a["access_token"]);
  h.emplace("apikey", public_key());
  EXPECT_EQ(svc.call("POST", "/auth/v1/logout?scope=local", "", h).status, 204);
  auto user = svc.call("GET", "/auth/v1/user", "", h);
  EXPECT_EQ(user.status, 403);
  EXPECT_EQ(user.body["error_code"], "session_not_found");
  EXPECT_EQ(svc.call("GET", "/api/v1/timer", "", bearer(a["access_token"])).status, 401);
  auto refreshed = svc.call_json("POST", "/auth/v1/token?grant_type=refresh_token",
                                 {{"refresh_token", a["refresh_token"]}}, apikey());
  EXPECT_EQ(refreshed.body["error_code"], "refresh_token_not_found");
  EXPECT_EQ(svc.call("GET", "/api/v1/timer", "", bearer(b["access_token"])).status, 200);
}

// The browser part of the PKCE flow: the authorize page, its form, and the redirect.
struct PkceFlow {
  std::string verifier = random_token();
  std::string challenge = base64url_encode(sha256(verifier));
  std::string authorize_query(const std::string& redirect,
                              const std::string& method = "s256") const {
    return "/auth/v1/authorize?provider=google&redirect_to=" +
           httplib::detail::encode_query_param(redirect) + "&code_challenge=" + challenge +
           "&code_challenge_method=" + method;
  }
};

std::string query_value(const std::string& url, const std::string& name) {
  auto pos = url.find(name + "=");
  if (pos == std::string::npos) return {};
  auto end = url.find('&', pos);
  return httplib::detail::decode_url(url.substr(pos + name.size() + 1, end - pos - name.size() - 1),
                                     true);
}

TEST_F(LocalService, PkceAuthorizeContinueAndCodeExchangeSignInTheDemoUserOnce) {
  PkceFlow flow;
  auto page = svc.call("GET", flow.authorize_query(kCallback));
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_NE(page.raw.find("Continue as the demo user"), std::string::npos);

  auto cont =
      svc.call("POST", "/auth/v1/authorize/continue",
               "action=continue&redirect_to=" + httplib::detail::encode_query_param(kCallback) +
                   "&code_challenge=" + flow.challenge,
               {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(cont.status, 303) << cont.raw;
  const std::string location = cont.header("Location");
  ASSERT_EQ(location.rfind(std::string(kCallback) + "?code=", 0), 0u) << location;
  const std::string code = query_value(location, "code");

  auto exchange = [&](const std::string& verifier) {
    return svc.call_json("POST", "/auth/v1/token?grant_type=pkce",
                         {{"auth_code", code}, {"code_verifier", verifier}}, apikey());
  };
  auto session = exchange(flow.verifier);
  ASSERT_EQ(session.status, 200) << session.raw;
  EXPECT_EQ(session.body["user"]["email"], kEmail);
  EXPECT_EQ(svc.call("GET", "/api/v1/session", "", bearer(session.body["access_token"])).status,
            200);
  EXPECT_EQ(exchange(flow.verifier).body["error_code"], "flow_state_not_found");
}

TEST_F(LocalService, PkceRefusesAWrongVerifierAndCancelRedirectsWithAccessDenied) {
  PkceFlow flow;
  const std::string form = "redirect_to=" + httplib::detail::encode_query_param(kCallback) +
                           "&code_challenge=" + flow.challenge;
  const httplib::Headers form_type{{"Content-Type", "application/x-www-form-urlencoded"}};
  auto cont = svc.call("POST", "/auth/v1/authorize/continue", "action=continue&" + form, form_type);
  auto bad = svc.call_json("POST", "/auth/v1/token?grant_type=pkce",
                           {{"auth_code", query_value(cont.header("Location"), "code")},
                            {"code_verifier", random_token()}},
                           apikey());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error_code"], "bad_code_verifier");

  auto cancel = svc.call("POST", "/auth/v1/authorize/continue", "action=cancel&" + form, form_type);
  EXPECT_EQ(cancel.status, 303);
  EXPECT_EQ(query_value(cancel.header("Location"), "error"), "access_denied");
  EXPECT_EQ(query_value(cancel.header("Location"), "code"), "");
}

TEST_F(LocalService, AuthorizeRefusesOtherRedirectsMethodsAndProviders) {
  PkceFlow flow;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"foreign redirect", flow.authorize_query("https://evil.example/callback")},
      {"callback with another path", flow.authorize_query("com.hourglade.desktop://auth/other")},
      {"plain method", flow.authorize_query(kCallback, "plain")},
      {"other provider", "/auth/v1/authorize?provider=github&redirect_to=" +
                             httplib::detail::encode_query_param(kCallback) +
                             "&code_challenge=" + flow.challenge + "&code_challenge_method=s256"},
      {"no challenge", "/auth/v1/authorize?provider=google&redirect_to=" +
                           httplib::detail::encode_query_param(kCallback) +
                           "&code_challenge_method=s256"},
  };
  for (const auto& [name, path] : cases) {
    auto r = svc.call("GET", path);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_TRUE(r.header("Location").empty()) << name;
  }
  auto cont = svc.call(
      "POST", "/auth/v1/authorize/continue",
      "action=continue&redirect_to=https%3A%2F%2Fevil.example%2F&code_challenge=" + flow.challenge,
      {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(cont.status, 400);
  EXPECT_TRUE(cont.header("Location").empty());
}

class ExtraRedirect : public LocalService {
  std::vector<std::string> options() override {
    return {"--demo-password", kPassword, "--allow-redirect", "http://127.0.0.1:5173/callback"};
  }
};

TEST_F(ExtraRedirect, AcceptsAConfiguredTestRedirectBesidesTheAppCallback) {
  PkceFlow flow;
  EXPECT_EQ(svc.call("GET", flow.authorize_query("http://127.0.0.1:5173/callback")).status, 200);
  EXPECT_EQ(svc.call("GET", flow.authorize_query(kCallback)).status, 200);
  EXPECT_EQ(svc.call("GET", flow.authorize_query("http://127.0.0.1:5174/callback")).status, 400);
}

// ---------------------------------------------------------------- access tokens on the API

TEST_F(LocalService, ApiRefusesMissingForgedAndForeignTokens) {
  const std::string good = token();
  std::string tampered = good;
  tampered[tampered.find('.') + 5] ^= 1;  // a changed payload breaks the signature
  const std::string header_none = base64url_encode(R"({"alg":"none","typ":"JWT"})");
  const std::string unsigned_token =
      header_none + good.substr(good.find('.'), good.rfind('.') - good.find('.')) + ".";
  const std::string alg_number =
      base64url_encode(R"({"alg":5,"typ":"JWT"})") + good.substr(good.find('.'));
  // The signature's last character carries two unused bits: flipping one gives another text for
  // the same bytes, which a canonical decoder refuses.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string non_canonical = good;
  non_canonical.back() = alphabet[alphabet.find(good.back()) ^ 1];
  const std::vector<std::pair<const char*, httplib::Headers>> cases = {
      {"no header", {}},
      {"alg not a string", bearer(alg_number)},
      {"signature not canonical", bearer(non_canonical)},
      {"not bearer", {{"Authorization", "Basic " + good}}},
      {"tampered payload", bearer(tampered)},
      {"alg none", bearer(unsigned_token)},
      {"public key as token", bearer(public_key())},
      {"garbage", bearer("a.b.c")},
  };
  for (const auto& [name, headers] : cases) {
    auto r = svc.call("GET", "/api/v1/session", "", headers);
    EXPECT_EQ(r.status, 401) << name;
    EXPECT_TRUE(r.body["detail"].is_string()) << name;
  }
  EXPECT_EQ(svc.call("GET", "/api/v1/session", "", bearer(good)).status, 200);
}

TEST(Base64Url, DecodesOnlyCanonicalText) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  for (const Case& c : {Case{"", true, ""}, Case{"QQ", true, "A"}, Case{"QR", false, ""},
                        Case{"QUI", true, "AB"}, Case{"QUJ", false, ""}, Case{"QUJD", true, "ABC"},
                        Case{"Q", false, ""}, Case{"QU+D", false, ""}}) {
    std::string out;
    EXPECT_EQ(base64url_decode(c.text, out), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(out, c.bytes) << c.text;
  }
}

// Sends the bytes in a single write and gives the first answer. The whole request is on its way
// before the service answers, so an answer given before the body is read still reaches the client.
std::string tls_exchange(const ServiceProcess& svc, const std::string& bytes) {
  RawTls connection(svc);
  connection.send(bytes);
  return connection.answer();
}

TEST_F(LocalService, ChunkedBodiesAreRefusedWithoutBeingRead) {
  const std::string body = R"({"operationId":"chunked"})";
  const std::string answer = tls_exchange(
      svc, "POST /api/v1/timer/start HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
               token() +
               "\r\nX-Hourglade-Device-Id: device-1\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n" +
               (std::ostringstream() << std::hex << body.size() << "\r\n" << body
                                     << "\r\n0\r\n\r\n")
                   .str());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 411 ")) << answer;
  EXPECT_NE(answer.find(R"("code":"length_required")"), std::string::npos) << answer;
  EXPECT_EQ(svc.call("GET", "/api/v1/timer", "", bearer(token())).status, 200);
}

// A request head of many header lines used to be read and kept whole before any handler ran.
TEST_F(LocalService, AFloodOfHeaderLinesEndsItsConnectionAndTheServiceStaysSmall) {
  struct Case {
    const char* name;
    std::string line;
    int lines;
  };
  const Case cases[] = {
      {"20,000 short lines", "X-Pad: 1\r\n", 20000},
      {"20,000 lines of 8 KB", "X-Pad: " + std::string(8000, 'a') + "\r\n", 20000}};
  for (const Case& c : cases) {
    RawTls connection(svc);
    bool taken =
        connection.send("GET /api/v1/timer HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                        token() + "\r\n");
    ASSERT_TRUE(taken) << c.name;
    std::string batch;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < c.lines && taken && std::chrono::steady_clock::now() < until; ++i) {
      batch += c.line;
      if (batch.size() >= 64 * 1024 || i + 1 == c.lines) {
        taken = connection.send(batch);
        batch.clear();
      }
    }
    if (taken) connection.send("\r\n");
    const std::string answer = connection.answer();
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << c.name << ": " << answer.substr(0, 300);
    EXPECT_EQ(svc.call("GET", "/api/v1/timer", "", bearer(token())).status, 200) << c.name;
  }
  // Loose: the 160 MB flood used to stay in the service's memory (250 MB resident). Under a
  // sanitizer, its shadow memory and quarantine of freed blocks dwarf the figure.
  if (!kSanitized) {
    const std::string rss = proc_line(svc.pid(), "status", "VmRSS");
    EXPECT_LT(std::stol(rss.substr(rss.find_first_of("0123456789"))), 100 * 1024) << rss;
  }
}

TEST_F(LocalService, RequestsWithMoreThanAHundredHeaderFieldsAreRefused) {
  for (const auto& [extra, status] : {std::pair{99, "200"}, std::pair{100, "431"}}) {
    std::string request = "GET /privacy HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < extra; ++i) request += "X-Pad-" + std::to_string(i) + ": 1\r\n";
    const std::string answer = tls_exchange(svc, request + "\r\n");
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + status + " "))
        << extra << ": " << answer;
    if (extra == 100) {
      EXPECT_NE(answer.find(R"("code":"too_many_headers")"), std::string::npos) << answer;
    }
  }
}

// The whole declared body would pass the bound on request bytes; the refusal comes first.
TEST_F(LocalService, ABodyDeclaredPastTheLimitIsRefusedUnread) {
  const std::string answer = tls_exchange(
      svc, "POST /api/v1/timer/start HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
               token() +
               "\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n{");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_NE(answer.find(R"("code":"payload_too_large")"), std::string::npos) << answer;
  EXPECT_EQ(svc.call("GET", "/api/v1/timer", "", bearer(token())).status, 200);
}

// Answers start the count of request bytes again, so a kept-alive connection carries any
// number of requests, each up to the largest body.
TEST_F(LocalService, OneConnectionCarriesFullSizedBodiesAndHundredsOfHeartbeats) {
  const std::string timer =
      start_timer(random_uuid(), workspace("owner")).body["data"]["timer"]["id"];
  const std::string head =
      "POST /api/v1/timer/heartbeat HTTP/1.1\r\nHost: localhost\r\n"
      "Authorization: Bearer " +
      token() + "\r\nX-Hourglade-Device-Id: device-1\r\nContent-Type: application/json\r\n";
  const std::string body = json{{"timerId", timer}}.dump();
  const auto request = [&](std::size_t length) {
    return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body +
           std::string(length - body.size(), ' ');
  };
  RawTls connection(svc);
  for (int i = 0; i < 303; ++i) {
    ASSERT_TRUE(connection.send(request(i < 3 ? 64 * 1024 : body.size()))) << i;
    const std::string answer = connection.answer();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << i << ": " << answer;
  }
}

TEST_F(LocalService, IdleKeptAliveConnectionsDoNotLockOthersOut) {
  // More idle TLS connections than a fixed pool of workers would have.
  std::vector<std::unique_ptr<httplib::SSLClient>> idle;
  for (int i = 0; i < 80; ++i) {
    auto cli = svc.client();
    cli->set_keep_alive(true);
    const auto answer = cli->Get("/privacy");
    ASSERT_TRUE(answer) << i << ": " << httplib::to_string(answer.error());
    ASSERT_EQ(answer->status, 200) << i;
    idle.push_back(std::move(cli));
  }
  auto fresh = svc.client();
  fresh->set_read_timeout(10);
  const auto answer = fresh->Get("/terms");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
}

// The number at the start of the /proc/PID/status line KEY ("Threads:", "VmSize:").
long proc_number(int pid, const char* key) {
  const std::string line = proc_line(pid, "status", key);
  const auto digits = line.find_first_of("0123456789");
  return digits == std::string::npos ? -1 : std::stol(line.substr(digits));
}

// Whether the child process has ended (and collects it if so).
bool ended(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

template <typename Probe>
bool eventually(Probe probe, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Each read of the request is within the per-read time-out, the whole head is not: one header
// line per TLS record, a second apart, used to hold a worker for as long as the client liked.
TEST_F(LocalService, AHeadTrickledOneRecordAtATimeIsCutOffAtItsDeadline) {
  RawTls connection(svc);
  ASSERT_TRUE(connection.send("GET /privacy HTTP/1.1\r\nHost: localhost\r\n"));
  bool taken = true;
  const int lines = static_cast<int>(kHeadDeadline.count()) * 5 / 2;  // a second each
  for (int i = 0; i < lines && taken; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    taken = connection.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
  }
  if (taken) connection.send("\r\n");
  const std::string answer = connection.answer();
  EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_EQ(svc.call("GET", "/terms").status, 200);
}

// The deadline runs from a request's first record: a kept-alive connection may wait longer
// than it between requests (the app's heartbeats come 30 s apart on one connection).
TEST_F(LocalService, AKeptAliveConnectionMayIdleLongerThanTheHeadDeadlineBetweenRequests) {
  RawTls connection(svc);
  const std::string request = "GET /privacy HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Also between the handshake and the first request.
  std::this_thread::sleep_for(kHeadDeadline + std::chrono::seconds(2));
  ASSERT_TRUE(connection.send(request));
  ASSERT_TRUE(connection.answer().starts_with("HTTP/1.1 200 "));
  std::this_thread::sleep_for(kHeadDeadline + std::chrono::seconds(2));
  ASSERT_TRUE(connection.send(request));
  EXPECT_TRUE(connection.answer().starts_with("HTTP/1.1 200 "));
}

TEST_F(LocalService, AClientGetsABoundedShareOfConnectionsAndItComesBackAsTheyClose) {
  std::vector<std::unique_ptr<RawTls>> held;
  for (std::size_t i = 0; i < kMaxConnectionsPerClient; ++i) {
    held.push_back(std::make_unique<RawTls>(svc));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  EXPECT_FALSE(RawTls(svc, std::chrono::seconds(5)).connected());
  held.front()->send("GET /privacy HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(held.front()->answer().starts_with("HTTP/1.1 200 "));
  held.erase(held.begin());
  EXPECT_TRUE(eventually([&] { return RawTls(svc, std::chrono::seconds(5)).connected(); },
                         std::chrono::seconds(10)));
}

TEST_F(LocalService, WorkersBeyondTheKeptOnesEndOnceTheirConnectionsHaveGone) {
  const long at_rest = proc_number(svc.pid(), "Threads:");
  {
    std::vector<std::unique_ptr<RawTls>> busy;
    for (int i = 0; i < 60; ++i) {
      busy.push_back(std::make_unique<RawTls>(svc));
      ASSERT_TRUE(busy.back()->connected()) << i;
    }
    EXPECT_GE(proc_number(svc.pid(), "Threads:"), at_rest + 60);
  }
  const std::size_t kept = WorkerLimits{}.kept_workers;
  EXPECT_TRUE(eventually(
      [&] { return proc_number(svc.pid(), "Threads:") <= at_rest + static_cast<long>(kept); },
      std::chrono::seconds(30)))
      << proc_number(svc.pid(), "Threads:") << " threads, " << at_rest << " at rest";
  EXPECT_EQ(svc.call("GET", "/terms").status, 200);
}

// Under a small address space a new worker's stack cannot be mapped. That used to end the
// service ("terminate called" in the accept thread); now the connection waits for a worker.
TEST_F(LocalService, AWorkerThatCannotStartLeavesTheServiceRunningAndServing) {
  const long size_kib = proc_number(svc.pid(), "VmSize:");
  ASSERT_GT(size_kib, 0);
  // Room for a few 8 MiB stacks beyond what the service has mapped, far from 40.
  const rlim_t bytes = static_cast<rlim_t>(size_kib + 48 * 1024) * 1024;
  const rlimit limit{bytes, bytes};
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
  // Plain TCP connections that never start TLS: each wants a worker for its handshake.
  std::vector<int> sockets;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(svc.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_FALSE(ended(svc.pid())) << "the service ended";
  EXPECT_LT(proc_number(svc.pid(), "Threads:"), 40);
  for (int fd : sockets) ::close(fd);
  // The workers that did start take the queued connections, then the next one.
  Reply answer;
  EXPECT_TRUE(eventually([&] { return (answer = svc.call("GET", "/terms")).status == 200; },
                         std::chrono::seconds(30)));
  EXPECT_FALSE(ended(svc.pid()));
}

// The pool's own rules, with threads that may be made to fail to start.
TEST(ConnectionWorkersPool, AJobThatFindsNoThreadWaitsForTheNextWorkerThatStarts) {
  std::atomic<bool> can_start{false};
  const WorkerLimits limits{
      .max_workers = 4, .kept_workers = 1, .idle_linger = std::chrono::milliseconds(100)};
  ConnectionWorkers pool(limits, [&](std::function<void()> body) {
                           if (!can_start) {
                             throw std::system_error(
                                 std::make_error_code(std::errc::resource_unavailable_try_again));
                           }
                           return std::thread(std::move(body));
                         });
  std::atomic<int> ran{0};
  pool.enqueue([&] { ++ran; });
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_EQ(pool.queued(), 1u);
  can_start = true;
  pool.enqueue([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 2; }, std::chrono::seconds(5)));
  pool.shutdown();
}

TEST(ConnectionWorkersPool, IdleWorkersRetireDownToTheKeptOnesAndThePoolGrowsAgain) {
  ConnectionWorkers pool(
      {.max_workers = 16, .kept_workers = 2, .idle_linger = std::chrono::milliseconds(200)});
  std::mutex gate;
  std::unique_lock closed(gate);
  std::atomic<int> ran{0};
  const auto blocked_job = [&] {
    std::lock_guard wait(gate);
    ++ran;
  };
  for (int i = 0; i < 10; ++i) pool.enqueue(blocked_job);
  EXPECT_EQ(pool.workers(), 10u);
  closed.unlock();
  EXPECT_TRUE(eventually([&] { return ran == 10; }, std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return pool.workers() == 2; }, std::chrono::seconds(5)))
      << pool.workers();
  closed.lock();
  for (int i = 0; i < 6; ++i) pool.enqueue(blocked_job);
  EXPECT_TRUE(eventually([&] { return pool.workers() == 6; }, std::chrono::seconds(5)))
      << pool.workers();
  closed.unlock();
  EXPECT_TRUE(eventually([&] { return ran == 16; }, std::chrono::seconds(5)));
  pool.shutdown();
  EXPECT_EQ(pool.workers(), 0u);
}

// Tokens expire at a whole second: with a lifetime of 2 s a fresh token is good for more than
// one second (with 1 s, a token issued late in a second could expire before its first use).
class ShortTokens : public LocalService {
  std::vector<std::string> options() override {
    return {"--demo-password", kPassword, "--access-token-ttl", "2"};
  }
};

TEST_F(ShortTokens, AnExpiredAccessTokenIsRefusedAndARefreshGivesAWorkingOne) {
  json s = sign_in();
  EXPECT_EQ(s["expires_in"], 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  auto r = svc.call("GET", "/api/v1/timer", "", bearer(s["access_token"]));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["code"], "token_expired");
  auto refreshed = svc.call_json("POST", "/auth/v1/token?grant_type=refresh_token",
                                 {{"refresh_token", s["refresh_token"]}}, apikey());
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(svc.call("GET", "/api/v1/timer", "", bearer(refreshed.body["access_token"])).status,
            200);
}

// ---------------------------------------------------------------- account and catalog

TEST_F(LocalService, SessionListsTheDemoWorkspacesWithRolesAndCatalogsHaveColouredProjects) {
  json a = account();
  EXPECT_EQ(a["user"]["timezone"], "Europe/Berlin");
  ASSERT_EQ(a["workspaces"].size(), 2u);
  EXPECT_EQ(a["workspaces"][0]["name"], "Studio");
  EXPECT_EQ(a["workspaces"][0]["role"], "owner");
  EXPECT_EQ(a["workspaces"][1]["name"], "Client archive");
  EXPECT_EQ(a["workspaces"][1]["role"], "viewer");
  for (auto& ws : a["workspaces"]) {
    auto r = svc.call("GET", "/api/v1/workspaces/" + ws["id"].get<std::string>() + "/catalog", "",
                      bearer(token()));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["data"]["workspace"]["id"], ws["id"]);
    EXPECT_TRUE(r.body["meta"]["serverTime"].is_string());
    ASSERT_FALSE(r.body["data"]["projects"].empty());
    for (auto& p : r.body["data"]["projects"]) {
      EXPECT_EQ(p["color"].get<std::string>().rfind('#', 0), 0u);
      EXPECT_FALSE(p["name"].get<std::string>().empty());
    }
  }
}

// ---------------------------------------------------------------- timer life cycle

TEST_F(LocalService, OneActiveTimerPerUserAndASecondStartShowsTheRunningOne) {
  const std::string ws = workspace("owner");
  const std::string project = projects(ws)[0]["id"];
  auto first = start_timer(random_uuid(), ws, project, "Design review");
  ASSERT_EQ(first.status, 201) << first.raw;
  json timer = first.body["data"]["timer"];
  EXPECT_EQ(timer["workspaceId"], ws);
  EXPECT_EQ(timer["projectId"], project);
  EXPECT_EQ(timer["description"], "Design review");
  EXPECT_EQ(timer["originDeviceId"], "device-1");
  EXPECT_TRUE(first.body["meta"]["serverTime"].is_string());

  auto second = start_timer(random_uuid(), ws);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["activeTimer"], timer);
  EXPECT_TRUE(second.body["detail"].is_string());

  auto current = svc.call("GET", "/api/v1/timer", "", bearer(token()));
  EXPECT_EQ(current.body["data"], timer);
}

TEST_F(LocalService, StartRefusesViewerWorkspacesForeignProjectsAndMissingDevice) {
  const std::string owner_ws = workspace("owner"), viewer_ws = workspace("viewer");
  auto viewer = start_timer(random_uuid(), viewer_ws);
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(viewer.body["code"], "workspace_read_only");
  auto foreign_project = start_timer(random_uuid(), owner_ws, projects(viewer_ws)[0]["id"]);
  EXPECT_EQ(foreign_project.status, 422);
  auto no_device = svc.call_json("POST", "/api/v1/timer/start",
                                 {{"operationId", random_uuid()},
                                  {"workspaceId", owner_ws},
                                  {"platform", "macos"},
                                  {"projectId", nullptr},
                                  {"description", nullptr}},
                                 bearer(token()));
  EXPECT_EQ(no_device.status, 400);
  EXPECT_TRUE(svc.call("GET", "/api/v1/timer", "", bearer(token())).body["data"].is_null());
}

TEST_F(LocalService, HeartbeatsReportRunningThenHowTheTimerEnded) {
  const std::string ws = workspace("owner");
  const std::string timer = start_timer(random_uuid(), ws).body["data"]["timer"]["id"];
  auto alive = heartbeat(timer);
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body["data"]["outcome"], "running");

  auto stop = stop_timer(random_uuid(), timer, "user");
  ASSERT_EQ(stop.status, 200) << stop.raw;
  EXPECT_EQ(stop.body["data"]["discarded"], true);  // it ran under a minute
  auto after = heartbeat(timer);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body["data"]["outcome"], "timer_discarded_too_short");

  auto unknown = heartbeat(random_uuid());
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body["code"], "timer_changed");
  auto stale_stop = stop_timer(random_uuid(), timer, "user");
  EXPECT_EQ(stale_stop.status, 409);
  EXPECT_EQ(stale_stop.body["code"], "timer_changed");
}

TEST_F(LocalService, IdleStopEndsTheTimerIdleSecondsBeforeTheRequest) {
  const std::string ws = workspace("owner");
  const std::string timer = start_timer(random_uuid(), ws).body["data"]["timer"]["id"];
  started_ago(timer, 3600 * 1000);
  const std::string started = svc.call("GET", "/api/v1/timer", "", bearer(token()))
                                  .body["data"]["startedAt"];
  const std::int64_t before = now_ms();
  auto stop = stop_timer(random_uuid(), timer, "idle", 600);
  const std::int64_t after = now_ms();
  ASSERT_EQ(stop.status, 200) << stop.raw;
  json entry = stop.body["data"]["entry"];
  EXPECT_EQ(stop.body["data"]["discarded"], false);
  EXPECT_EQ(entry["durationMinutes"], 50);
  EXPECT_EQ(entry["startAt"], started);
  EXPECT_EQ(entry["description"], "Stopped work");
  const std::string end = entry["endAt"];
  EXPECT_GE(end, iso_instant(before - 600 * 1000));
  EXPECT_LE(end, iso_instant(after - 600 * 1000));
  EXPECT_EQ(heartbeat(timer).body["data"]["outcome"], "timer_stopped");
}

TEST_F(LocalService, StopTakesTheFinalDraftsAndKeepsTheTimersValuesForLeftOutMembers) {
  const std::string ws = workspace("owner");
  const json project = projects(ws)[1]["id"];
  struct Case {
    const char* name;
    json drafts;  // the stop's description and projectId members
    json description, project_id;
  };
  const std::vector<Case> cases = {
      {"new drafts", {{"description", "Final"}, {"projectId", nullptr}}, "Final", nullptr},
      {"cleared", {{"description", nullptr}, {"projectId", nullptr}}, nullptr, nullptr},
      {"left out", json::object(), "Draft", project},
  };
  for (const auto& c : cases) {
    const std::string timer =
        start_timer(random_uuid(), ws, project, "Draft").body["data"]["timer"]["id"];
    started_ago(timer, 120000);
    json body{{"operationId", random_uuid()}, {"timerId", timer}, {"reason", "user"}};
    body.update(c.drafts);
    auto r = svc.call_json("POST", "/api/v1/timer/stop", body, bearer(token(), "device-1"));
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.raw;
    EXPECT_EQ(r.body["data"]["entry"]["description"], c.description) << c.name;
    EXPECT_EQ(r.body["data"]["entry"]["projectId"], c.project_id) << c.name;
    EXPECT_EQ(r.body["data"]["entry"]["durationMinutes"], 2) << c.name;
  }
}

TEST_F(LocalService, IdleBackdatingBeforeTheStartDiscardsTheTimer) {
  const std::string ws = workspace("owner");
  const std::string timer = start_timer(random_uuid(), ws).body["data"]["timer"]["id"];
  started_ago(timer, 200 * 1000);
  auto stop = stop_timer(random_uuid(), timer, "idle", 300);
  EXPECT_EQ(stop.body["data"]["discarded"], true);
  EXPECT_EQ(Database(svc.data_dir()).count("entries"), 0);
}

TEST_F(LocalService, ARepeatedOperationIdCreatesOneRecordAndGivesTheFirstOutcome) {
  const std::string ws = workspace("owner");
  const std::string start_op = random_uuid();
  auto a = start_timer(start_op, ws, nullptr, "One");
  auto b = start_timer(start_op, ws, nullptr, "One");
  ASSERT_EQ(a.status, 201);
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(a.body["data"], b.body["data"]);
  const std::string timer = a.body["data"]["timer"]["id"];
  EXPECT_EQ(Database(svc.data_dir()).count("timers"), 1);
  started_ago(timer, 600000);
  const std::string stop_op = random_uuid();
  auto s1 = stop_timer(stop_op, timer, "user");
  auto s2 = stop_timer(stop_op, timer, "user");
  ASSERT_EQ(s1.status, 200) << s1.raw;
  EXPECT_EQ(s2.status, 200) << s2.raw;
  EXPECT_EQ(s1.body, s2.body);
  EXPECT_EQ(stop_timer(random_uuid(), timer, "user").body["code"], "timer_changed");

  const std::string entry_op = random_uuid();
  auto e1 = add_entry(ws, entry_op, "2026-03-02", "09:00", "10:30");
  auto e2 = add_entry(ws, entry_op, "2026-03-02", "09:00", "10:30");
  ASSERT_EQ(e1.status, 201) << e1.raw;
  EXPECT_EQ(e2.status, 201);
  EXPECT_EQ(e1.body, e2.body);
  EXPECT_EQ(Database(svc.data_dir()).count("entries"),
            2);  // the stopped timer's and the manual one
  // An id used for one kind of request cannot be replayed as another.
  EXPECT_EQ(add_entry(ws, stop_op, "2026-03-02", "11:00", "12:00").status, 409);
}

// ---------------------------------------------------------------- the timer lease

// The service's default lease. A timer whose device fell silent is ended at its last sign of
// life; what the user reads next (the timer, a heartbeat, a stop, the entries) shows it. A
// timer the desktop app still keeps (a short sleep: under 300 s without input) is never ended:
// the service's clock is moved on by moving the timer's times back.
TEST_F(LocalService, ATimerWithoutHeartbeatsForLongerThanTheLeaseEndsAtItsLastHeartbeat) {
  const std::string ws = workspace("owner");
  struct Case {
    const char* name;
    std::int64_t started_s_ago;
    std::optional<std::int64_t> heartbeat_s_ago;  // none: it never had one
    const char* outcome;                          // of the next heartbeat
    std::optional<std::int64_t> entry_minutes;    // none: no entry
  };
  constexpr std::int64_t lease = kDefaultTimerLeaseSeconds;
  constexpr std::int64_t longest_kept_gap = kLongestKeptHeartbeatGapSeconds;
  const Case cases[] = {
      {"last heartbeat 15 min ago", 3600, 900, "timer_stopped", 45},
      {"last heartbeat just past the lease", 3600, lease + 1, "timer_stopped",
       (3600 - lease - 1) / 60},
      {"never a heartbeat: ended at its start", 3600, std::nullopt, "timer_discarded_too_short",
       std::nullopt},
      {"last heartbeat within the lease", 3600, lease - 10, "running", std::nullopt},
      // The lid closed for two minutes just before the next heartbeat was due.
      {"a two-minute sleep", 3600, 30 + 120, "running", std::nullopt},
      // The longest sleep the app keeps the timer through (299 s), at the worst moment.
      {"the longest sleep the app keeps the timer through", 3600, longest_kept_gap, "running",
       std::nullopt},
      {"young timer without a heartbeat yet", longest_kept_gap, std::nullopt, "running",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string description = std::string("Lease: ") + c.name;
    const std::string timer =
        start_timer(random_uuid(), ws, nullptr, description).body["data"]["timer"]["id"];
    const std::int64_t now = now_ms();
    const std::int64_t started = now - c.started_s_ago * 1000;
    const std::optional<std::int64_t> beat =
        c.heartbeat_s_ago ? std::optional(now - *c.heartbeat_s_ago * 1000) : std::nullopt;
    {
      Database db(svc.data_dir());
      std::lock_guard lock(db.store.mutex());
      db.store.exec("UPDATE timers SET started_at_ms = ?, last_heartbeat_ms = ? WHERE id = ?",
                    {started, beat ? Value(*beat) : Value(nullptr), timer});
    }
    const bool recovered = std::string(c.outcome) != "running";
    const json running = svc.call("GET", "/api/v1/timer", "", bearer(token())).body["data"];
    EXPECT_EQ(running.is_null(), recovered) << c.name << ": " << running;
    const Reply next = heartbeat(timer);
    EXPECT_EQ(next.status, 200) << c.name;
    EXPECT_EQ(next.body["data"]["outcome"], c.outcome) << c.name;

    json entry = nullptr;
    const std::string day = iso_instant(started).substr(0, 10);
    const Reply listed = list_entries(ws, day, "UTC");
    for (const json& e : listed.body["data"]["entries"]) {
      if (e["description"] == description) entry = e;
    }
    if (c.entry_minutes) {
      ASSERT_TRUE(entry.is_object()) << c.name;
      EXPECT_EQ(entry["startAt"], iso_instant(started)) << c.name;
      EXPECT_EQ(entry["endAt"], iso_instant(*beat)) << c.name;
      EXPECT_EQ(entry["durationMinutes"], *c.entry_minutes) << c.name;
    } else {
      EXPECT_TRUE(entry.is_null()) << c.name << ": " << entry;
    }
    // The app's stop (at quit, say) of a recovered timer finds it gone; a running one stops.
    const Reply stop = stop_timer(random_uuid(), timer, "exit");
    EXPECT_EQ(stop.status, recovered ? 409 : 200) << c.name << ": " << stop.raw;
    if (recovered) EXPECT_EQ(stop.body["code"], "timer_changed") << c.name;
  }
}

// Heartbeats keep a timer past its lease; silence then ends it, on the service's own clock.
class ShortLease : public LocalService {
  std::vector<std::string> options() override {
    return {"--demo-password", kPassword, "--timer-lease", "3"};
  }
};

TEST_F(ShortLease, HeartbeatsRenewTheLeaseAndSilenceEndsTheTimer) {
  const std::string timer =
      start_timer(random_uuid(), workspace("owner")).body["data"]["timer"]["id"];
  // Six seconds of heartbeats, twice the lease.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(heartbeat(timer).body["data"]["outcome"], "running") << i;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_TRUE(svc.call("GET", "/api/v1/timer", "", bearer(token())).body["data"].is_null());
  // Under a minute from its start to its last heartbeat: dropped, as a stop would drop it.
  EXPECT_EQ(heartbeat(timer).body["data"]["outcome"], "timer_discarded_too_short");
  // The user can start again at once.
  EXPECT_EQ(start_timer(random_uuid(), workspace("owner")).status, 201);
}

class LeaseOff : public LocalService {
  std::vector<std::string> options() override {
    return {"--demo-password", kPassword, "--timer-lease", "0"};
  }
};

TEST_F(LeaseOff, ATimerWithoutHeartbeatsRunsOn) {
  const std::string timer =
      start_timer(random_uuid(), workspace("owner")).body["data"]["timer"]["id"];
  {
    Database db(svc.data_dir());
    std::lock_guard lock(db.store.mutex());
    db.store.exec("UPDATE timers SET started_at_ms = ? WHERE id = ?",
                  {now_ms() - 3600 * 1000, timer});
  }
  EXPECT_EQ(svc.call("GET", "/api/v1/timer", "", bearer(token())).body["data"]["id"], timer);
  EXPECT_EQ(heartbeat(timer).body["data"]["outcome"], "running");
}

// ---------------------------------------------------------------- entries and paging

TEST_F(LocalService, ManualEntriesAreStoredInTheGivenZoneAndListedByThatZonesDay) {
  const std::string ws = workspace("owner");
  auto r = add_entry(ws, random_uuid(), "2026-07-01", "00:30", "01:15", "Europe/Berlin", "Early");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.body["data"]["entry"]["startAt"], "2026-06-30T22:30:00.000Z");
  EXPECT_EQ(r.body["data"]["entry"]["endAt"], "2026-06-30T23:15:00.000Z");
  EXPECT_EQ(r.body["data"]["entry"]["durationMinutes"], 45);
  EXPECT_EQ(r.body["data"]["entry"]["description"], "Early");
  EXPECT_EQ(all_entry_ids(ws, "2026-07-01", "Europe/Berlin").size(), 1u);
  EXPECT_EQ(all_entry_ids(ws, "2026-06-30", "UTC").size(), 1u);
  EXPECT_EQ(all_entry_ids(ws, "2026-07-01", "UTC").size(), 0u);
  EXPECT_EQ(all_entry_ids(ws, "2026-06-30", "America/New_York").size(), 1u);
}

TEST_F(LocalService, ManualEntriesRefuseBadRangesAndViewerWorkspaces) {
  const std::string ws = workspace("owner");
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    const char* date;
    const char* zone;
    int status;
  };
  const std::vector<Case> cases = {
      {"end before start", "10:00", "09:00", "2026-03-02", "UTC", 422},
      {"zero length", "10:00", "10:00", "2026-03-02", "UTC", 422},
      {"hour 24", "24:00", "24:30", "2026-03-02", "UTC", 400},
      {"no such day", "09:00", "10:00", "2026-02-30", "UTC", 400},
      {"unknown zone", "09:00", "10:00", "2026-03-02", "Mars/Olympus", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_entry(ws, random_uuid(), c.date, c.start, c.end, c.zone).status, c.status)
        << c.name;
  }
  auto viewer = add_entry(workspace("viewer"), random_uuid(), "2026-03-02", "09:00", "10:00");
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(Database(svc.data_dir()).count("entries"), 0);
}

class SmallPages : public LocalService {
  std::vector<std::string> options() override {
    return {"--demo-password", kPassword, "--entries-page-size", "2"};
  }
};

TEST_F(SmallPages, CursorsWalkEveryEntryOfTheDayNewestFirstExactlyOnce) {
  const std::string ws = workspace("owner");
  std::set<std::string> created;
  for (const char* start : {"08:00", "09:00", "10:00", "11:00", "12:00"}) {
    std::string end = std::string(start).replace(3, 2, "45");
    created.insert(
        add_entry(ws, random_uuid(), "2026-03-02", start, end).body["data"]["entry"]["id"]);
  }
  add_entry(ws, random_uuid(), "2026-03-03", "09:00", "10:00");  // another day
  int pages = 0;
  auto ids = all_entry_ids(ws, "2026-03-02", "Europe/Berlin", &pages);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), created);
  auto first = list_entries(ws, "2026-03-02", "Europe/Berlin");
  EXPECT_EQ(first.body["data"]["entries"][0]["startAt"], "2026-03-02T11:00:00.000Z");
  EXPECT_EQ(list_entries(ws, "2026-03-02", "Europe/Berlin", "not a cursor").status, 400);
}

// ---------------------------------------------------------------- another user's records

class TwoUsers : public LocalService {
 protected:
  void prepare() override {
    std::filesystem::create_directories(svc.data_dir());
    Database db(svc.data_dir());
    seed_demo_data(db.store, kPassword);
    std::lock_guard lock(db.store.mutex());
    other_ws = random_uuid();
    other_project = random_uuid();
    other_timer = random_uuid();
    const std::string other = random_uuid();
    auto& s = db.store;
    s.exec("INSERT INTO users VALUES (?, 'other@hourglade.test', ?, 'UTC')",
           {other, hash_password("other-pass-123")});
    s.exec("INSERT INTO workspaces VALUES (?, 'Other studio')", {other_ws});
    s.exec("INSERT INTO memberships VALUES (?, ?, 'owner', 0)", {other, other_ws});
    s.exec("INSERT INTO projects VALUES (?, ?, 'Secret', '#000000', 0)", {other_project, other_ws});
    s.exec(
        "INSERT INTO timers (id, user_id, workspace_id, started_at_ms, origin_device_id) "
        "VALUES (?, ?, ?, ?, 'other-device')",
        {other_timer, other, other_ws, now_ms() - 3600000});
  }
  std::string other_ws, other_project, other_timer;
};

TEST_F(TwoUsers, AnotherUsersWorkspacesProjectsAndTimersAreOutOfReach) {
  const std::string ws = workspace("owner");
  EXPECT_EQ(
      svc.call("GET", "/api/v1/workspaces/" + other_ws + "/catalog", "", bearer(token())).status,
      404);
  EXPECT_EQ(list_entries(other_ws, "2026-03-02", "UTC").status, 404);
  EXPECT_EQ(add_entry(other_ws, random_uuid(), "2026-03-02", "09:00", "10:00").status, 404);
  EXPECT_EQ(start_timer(random_uuid(), other_ws).status, 404);
  EXPECT_EQ(start_timer(random_uuid(), ws, other_project).status, 422);
  EXPECT_EQ(heartbeat(other_timer).body["code"], "timer_changed");
  EXPECT_EQ(stop_timer(random_uuid(), other_timer, "user").body["code"], "timer_changed");
  // The other user's timer still runs, and this user can start their own.
  Database db(svc.data_dir());
  {
    std::lock_guard lock(db.store.mutex());
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(
        db.store.query("SELECT ended_at_ms FROM timers WHERE id = ?", {other_timer})[0][0]));
  }
  EXPECT_EQ(start_timer(random_uuid(), ws).status, 201);
}

// ---------------------------------------------------------------- bad input

TEST_F(LocalService, BadRequestsGetAProblemBodyStoreNothingAndTheServerKeepsServing) {
  const std::string ws = workspace("owner");
  const std::string entries = "/api/v1/workspaces/" + ws + "/entries";
  const json good_start{{"operationId", "op"},
                        {"workspaceId", ws},
                        {"platform", "macos"},
                        {"projectId", nullptr},
                        {"description", nullptr}};
  auto with = [](json body, const char* key, json value) {
    if (value.is_discarded()) {
      body.erase(key);
    } else {
      body[key] = value;
    }
    return body.dump();
  };
  const json missing = json(json::value_t::discarded);
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"malformed JSON", "/api/v1/timer/start", "{\"operationId\": ", 400},
      {"array body", "/api/v1/timer/start", "[1,2]", 400},
      {"empty body", "/api/v1/timer/start", "", 400},
      {"operationId a number", "/api/v1/timer/start", with(good_start, "operationId", 5), 400},
      {"workspaceId missing", "/api/v1/timer/start", with(good_start, "workspaceId", missing), 400},
      {"description an object", "/api/v1/timer/start",
       with(good_start, "description", json::object()), 400},
      {"unknown workspace", "/api/v1/timer/start", with(good_start, "workspaceId", "nope"), 404},
      {"SQL in workspaceId", "/api/v1/timer/start", with(good_start, "workspaceId", "x' OR '1'='1"),
       404},
      {"SQL in projectId", "/api/v1/timer/start", with(good_start, "projectId", "' OR 1=1 --"),
       422},
      {"oversized body", "/api/v1/timer/start",
       with(good_start, "description", std::string(100 * 1024, 'a')), 413},
      {"stop reason unknown", "/api/v1/timer/stop",
       R"({"operationId":"o","timerId":"t","reason":"bored"})", 400},
      {"idle stop without idleSeconds", "/api/v1/timer/stop",
       R"({"operationId":"o","timerId":"t","reason":"idle"})", 400},
      {"idleSeconds a string", "/api/v1/timer/stop",
       R"({"operationId":"o","timerId":"t","reason":"idle","idleSeconds":"600"})", 400},
      {"idleSeconds over a day", "/api/v1/timer/stop",
       R"({"operationId":"o","timerId":"t","reason":"idle","idleSeconds":86401})", 400},
      {"heartbeat without timerId", "/api/v1/timer/heartbeat", "{}", 400},
      {"entry tags not an array", entries,
       R"({"operationId":"o","description":"","date":"2026-03-02","startTime":"09:00",)"
       R"("endTime":"10:00","timezone":"UTC","projectId":null,"tags":"x"})",
       400},
      {"entry description missing", entries,
       R"({"operationId":"o","date":"2026-03-02","startTime":"09:00","endTime":"10:00",)"
       R"("timezone":"UTC","projectId":null,"tags":[]})",
       400},
      {"entry zone with path", entries,
       R"({"operationId":"o","description":"","date":"2026-03-02","startTime":"09:00",)"
       R"("endTime":"10:00","timezone":"../../etc/passwd","projectId":null,"tags":[]})",
       400},
  };
  for (const auto& c : cases) {
    auto r = svc.call("POST", c.path, c.body, bearer(token(), "device-1"));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_TRUE(r.body.is_object() && r.body["code"].is_string()) << c.name << ": " << r.raw;
    EXPECT_TRUE(r.body.is_object() && r.body["detail"].is_string()) << c.name << ": " << r.raw;
  }
  const std::vector<std::pair<const char*, std::string>> bad_queries = {
      {"no timezone", entries + "?from=2026-03-02&to=2026-03-02"},
      {"bad day", entries + "?from=2026-13-02&to=2026-13-02&timezone=UTC"},
      {"limit too big", entries + "?from=2026-03-02&to=2026-03-02&timezone=UTC&limit=201"},
      {"SQL in cursor",
       entries + "?from=2026-03-02&to=2026-03-02&timezone=UTC&cursor=1%27%20OR%201%3D1"},
  };
  for (const auto& [name, path] : bad_queries) {
    auto r = svc.call("GET", path, "", bearer(token()));
    EXPECT_EQ(r.status, 400) << name << ": " << r.raw;
    EXPECT_TRUE(r.body.is_object() && r.body["detail"].is_string()) << name;
  }
  Database db(svc.data_dir());
  EXPECT_EQ(db.count("timers"), 0);
  EXPECT_EQ(db.count("entries"), 0);
  EXPECT_EQ(db.count("operations"), 0);
  EXPECT_EQ(svc.call("GET", "/api/v1/timer", "", bearer(token())).status, 200);
}

TEST_F(LocalService, SqlMetacharactersInTextAreStoredAndReturnedVerbatim) {
  const std::string ws = workspace("owner");
  const std::string nasty = "Robert'); DROP TABLE entries; -- \"quoted\" %_ \\";
  auto r = add_entry(ws, "op'; DELETE FROM operations; --", "2026-03-02", "09:00", "10:00", "UTC",
                     nasty);
  ASSERT_EQ(r.status, 201) << r.raw;
  auto listed = list_entries(ws, "2026-03-02", "UTC");
  ASSERT_EQ(listed.body["data"]["entries"].size(), 1u);
  EXPECT_EQ(listed.body["data"]["entries"][0]["description"], nasty);
  EXPECT_EQ(Database(svc.data_dir()).count("operations"), 1);
}

// ---------------------------------------------------------------- CORS

class ExtraOrigin : public LocalService {
  std::vector<std::string> options() override {
    return {"--demo-password", kPassword, "--allow-origin", "http://127.0.0.1:5173"};
  }
};

TEST_F(ExtraOrigin, CorsAnswersOnlyTheAppOriginAndConfiguredOnes) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  for (const Case& c : {Case{kOrigin, true}, Case{"http://127.0.0.1:5173", true},
                        Case{"https://evil.example", false}, Case{"app://localhost.evil", false},
                        Case{"null", false}}) {
    auto preflight = svc.call("OPTIONS", "/api/v1/timer/start", "",
                              {{"Origin", c.origin},
                               {"Access-Control-Request-Method", "POST"},
                               {"Access-Control-Request-Headers", "authorization,content-type"}});
    auto get = svc.call("GET", "/api/v1/timer", "", [&] {
      auto h = bearer(token());
      h.emplace("Origin", c.origin);
      return h;
    }());
    if (c.allowed) {
      EXPECT_EQ(preflight.status, 204) << c.origin;
      EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), c.origin);
      for (const char* h :
           {"authorization", "content-type", "x-hourglade-device-id", "x-hourglade-app-version",
            "apikey", "x-client-info", "x-supabase-api-version"}) {
        EXPECT_NE(preflight.header("Access-Control-Allow-Headers").find(h), std::string::npos) << h;
      }
      EXPECT_EQ(get.header("Access-Control-Allow-Origin"), c.origin);
    } else {
      EXPECT_EQ(preflight.status, 403) << c.origin;
      EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "") << c.origin;
      EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "") << c.origin;
    }
  }
}

// ---------------------------------------------------------------- test controls

class Faults : public LocalService {
  std::vector<std::string> options() override {
    return {"--demo-password", kPassword,
            "--fault",         "/api/v1/timer/heartbeat:status=503,times=1",
            "--fault",         "GET /api/v1/workspaces/*:drop,times=1",
            "--fault",         "POST /api/v1/workspaces/*:drop-after,times=1",
            "--fault",         "POST /auth/v1/token?grant_type=refresh_token:status=503,times=1",
            "--request-log",   (svc.data_dir() / "requests.jsonl").string()};
  }
};

TEST_F(Faults, InjectedStatusDropAndDropAfterHandlingBehaveAsConfigured) {
  const std::string ws = workspace("owner");
  const std::string timer = start_timer(random_uuid(), ws).body["data"]["timer"]["id"];
  auto injected = heartbeat(timer);
  EXPECT_EQ(injected.status, 503);
  EXPECT_EQ(injected.body["code"], "injected_fault");
  EXPECT_EQ(heartbeat(timer).body["data"]["outcome"], "running");

  EXPECT_EQ(list_entries(ws, "2026-03-02", "UTC").status, 0);  // dropped: no answer at all
  EXPECT_EQ(list_entries(ws, "2026-03-02", "UTC").status, 200);

  // The first manual entry is stored but its answer is lost; the retry with the same
  // operationId reconciles without a duplicate.
  const std::string op = random_uuid();
  EXPECT_EQ(add_entry(ws, op, "2026-03-02", "09:00", "10:00", "UTC").status, 0);
  auto retry = add_entry(ws, op, "2026-03-02", "09:00", "10:00", "UTC");
  EXPECT_EQ(retry.status, 201);
  EXPECT_EQ(all_entry_ids(ws, "2026-03-02", "UTC").size(), 1u);
}

TEST_F(Faults, AQueryInTheRouteSinglesOutOneGrantOfTheTokenEndpoint) {
  // The password grant on the same path is not touched; the refresh grant fails once.
  const std::string refresh = sign_in()["refresh_token"];
  auto refresh_with = [&](const std::string& query) {
    return svc.call_json("POST", "/auth/v1/token" + query, {{"refresh_token", refresh}}, apikey());
  };
  auto injected = refresh_with("?grant_type=refresh_token");
  EXPECT_EQ(injected.status, 503) << injected.raw;
  EXPECT_EQ(injected.body["code"], "injected_fault");
  auto answered = refresh_with("?x=1&grant_type=refresh_token");
  EXPECT_EQ(answered.status, 200) << answered.raw;
}

TEST_F(Faults, TheRequestLogRecordsRequestsWithoutSecrets) {
  json session = sign_in();
  const std::string ws = workspace("owner");
  start_timer("logged-op", ws, nullptr, "Logged work");
  // The first refresh meets the injected fault; the second is handled.
  for (int i = 0; i < 2; ++i)
    svc.call_json("POST", "/auth/v1/token?grant_type=refresh_token",
                  {{"refresh_token", session["refresh_token"]}}, apikey());
  const std::string log = read_text(svc.data_dir() / "requests.jsonl");
  for (const std::string& secret :
       {std::string(kPassword), session["access_token"].get<std::string>(),
        session["refresh_token"].get<std::string>(), token(), public_key()}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
  bool saw_start = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    json entry = json::parse(line);
    if (entry["path"] == "/api/v1/timer/start") {
      saw_start = true;
      EXPECT_EQ(entry["method"], "POST");
      EXPECT_EQ(entry["status"], 201);
      EXPECT_EQ(entry["body"]["operationId"], "logged-op");
      EXPECT_EQ(entry["body"]["description"], "Logged work");
      EXPECT_EQ(entry["headers"]["x-hourglade-device-id"], "device-1");
      EXPECT_EQ(entry["headers"]["authorization"], "[redacted]");
    }
  }
  EXPECT_TRUE(saw_start);
}

TEST_F(Faults, DeeplyNestedBodiesAreLoggedWithTheDeepPartRedacted) {
  // 30,000 levels within the 64 KiB body limit; copying each subtree per level would take
  // minutes and gigabytes.
  const std::string deep = std::string(30'000, '[') + std::string(30'000, ']');
  const std::string body = R"({"password":"p-1","list":)" + deep + "}";
  EXPECT_EQ(svc.call("POST", "/api/v1/timer/start", body, bearer(token(), "device-1")).status,
            400);
  const std::string log = read_text(svc.data_dir() / "requests.jsonl");
  EXPECT_EQ(log.find("p-1"), std::string::npos);
  std::istringstream lines(log);
  bool seen = false;
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line);
    if (entry["path"] != "/api/v1/timer/start" || !entry["body"].is_object()) continue;
    seen = true;
    json level = entry["body"]["list"];
    std::size_t depth = 1;
    while (level.is_array()) {
      json inner = level[0];
      level = std::move(inner);
      ++depth;
    }
    EXPECT_EQ(level, "[redacted]");
    EXPECT_EQ(depth, kMaxLoggedDepth);
  }
  EXPECT_TRUE(seen);
}

TEST_F(Faults, OneKeptAliveConnectionCarriesAHundredAndFiftyHeartbeats) {
  const std::string ws = workspace("owner");
  const std::string timer = start_timer(random_uuid(), ws).body["data"]["timer"]["id"];
  auto cli = svc.client();
  cli->set_keep_alive(true);
  const std::string body = json{{"timerId", timer}}.dump();
  int ok = 0;
  for (int i = 0; i < 150; ++i) {
    auto r =
        cli->Post("/api/v1/timer/heartbeat", bearer(token(), "device-1"), body, "application/json");
    if (r && r->status == 200) ++ok;
  }
  EXPECT_EQ(ok, 149);  // the first one meets the injected 503 and closes its connection
  std::set<int> ports;
  std::istringstream lines(read_text(svc.data_dir() / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    json entry = json::parse(line);
    if (entry["path"] == "/api/v1/timer/heartbeat" && entry["status"] == 200) {
      ports.insert(entry["remotePort"].get<int>());
    }
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST(LocalServiceCommandLine, RefusesBadOptionsWithAMessage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"},
                                        {"--fault", "/x:explode"},
                                        {"--fault", "no-colon"},
                                        {"--fault", "/x:times=2"},
                                        {"--fault", "/x:status=700"},
                                        {"--fault", "x:drop"},
                                        {"--fault", "/x?:drop"},
                                        {"--fault", "/x?grant_type:drop"},
                                        {"--fault", "/x?=v:drop"},
                                        {"--entries-page-size", "0"},
                                        {"--timer-lease", "-1"},
                                        {"--timer-lease", "soon"},
                                        {"--demo-password", "short"},
                                        {"--unknown"}}) {
    ServiceProcess svc;
    EXPECT_FALSE(svc.start(args)) << args[0];
    EXPECT_EQ(svc.stdout_text().find("listening"), std::string::npos);
  }
}

}  // namespace
