// The local service's CA: the web view trusts a loopback service's certificate only when that
// CA issued it, and only for the loopback API origin of the build.
#include <filesystem>

#include "desktop_shell_harness.h"
#include "loopback_server.h"
#include "shell/gtk/local_ca.h"

namespace hourglade::testing {
namespace {

// Each row pairs an origin with the host and port expected from it, or nullopt where it must be
// refused. A missing port becomes 443, the brackets of an IPv6 host are dropped, and ports 0 and
// 99999 fall outside the valid range.
TEST(LocalCa, AcceptsOnlyHttpsOriginsOnLoopback) {
  struct Case {
    const char* origin;
    std::optional<std::pair<std::string, int>> expected;
  };
  const Case cases[] = {
      {"https://localhost:47820", std::pair{std::string("localhost"), 47820}},
      {"https://127.0.0.1:8443/", std::pair{std::string("127.0.0.1"), 8443}},
      {"https://[::1]:9000", std::pair{std::string("::1"), 9000}},
      {"https://localhost", std::pair{std::string("localhost"), 443}},
      {"http://localhost:47820", std::nullopt},
      {"https://localhost.evil.example:47820", std::nullopt},
      {"https://api.hourglade.example", std::nullopt},
      {"https://localhost:0", std::nullopt},
      {"https://localhost:99999", std::nullopt},
      {"https://localhost:80x", std::nullopt},
      {"https://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto origin = gtk::loopback_https_origin(c.origin);
    // Stops at a mismatch, so that the reads of c.expected below never touch an empty optional.
    ASSERT_EQ(origin.has_value(), c.expected.has_value()) << c.origin;
    if (origin) {
      EXPECT_EQ(origin->host, c.expected->first) << c.origin;
      EXPECT_EQ(origin->port, c.expected->second) << c.origin;
    }
  }
}

ScriptedReply pong(const ReceivedRequest&) {
  ScriptedReply reply = http_reply(200, "pong", "text/plain");
  reply.bytes.insert(reply.bytes.find("\r\n") + 2,
                     "Access-Control-Allow-Origin: app://localhost\r\n");
  return reply;
}

TEST(LocalCa, PageReachesTheLocalServiceSignedByTheCaAndNoOtherCertificate) {
  TestCertificates local_ca;
  TestCertificates other_ca;
  local_ca.write_ca_pem(gtk::local_ca_path());
  LoopbackServer service(pong, &local_ca);
  LoopbackServer impostor(pong, &other_ca);

  AppConfig config = test_config();
  config.trust_local_ca = true;
  config.api_origin = "https://localhost:" + std::to_string(service.port());
  // The wildcard port lets the policy pass the impostor too, which leaves its certificate as the
  // reason for a refusal.
  config.csp = release_csp({"https://localhost:*", config.api_origin});
  ShellHarness harness({}, config);
  harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    const auto fetch_text = [&](int port) {
      return h.js("const r = await fetch('https://localhost:" + std::to_string(port) +
                  "/ping'); return await r.text();");
    };
    // The allowance arrives once the shell has checked the service; poll for it.
    std::string answer;
    // Up to 100 tries, 100 ms apart; js() returns JSON, hence the quotes around pong.
    for (int i = 0; i < 100 && answer != "\"pong\""; ++i) {
      answer = fetch_text(service.port());
      if (answer != "\"pong\"") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answer, "\"pong\"");
    // Only a rejected fetch gives "error:"; an unanswered one would read "timed out" and fail
    // here.
    EXPECT_TRUE(fetch_text(impostor.port()).starts_with("error:"));
  });
  std::filesystem::remove(gtk::local_ca_path());
}

}  // namespace
}  // namespace hourglade::testing
