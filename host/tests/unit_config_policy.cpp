// The content-security policy text, the permission grant and the opener's allow-list.
#include <gtest/gtest.h>

#include "config.h"

namespace hourglade {
namespace {

const PolicyOrigins kOrigins{"https://auth.example.test", "https://api.example.test"};

TEST(ContentSecurityPolicy, ReleasePolicyListsDirectivesAndSourcesInOrder) {
  EXPECT_EQ(release_csp(kOrigins),
            "default-src 'self'; "
            "connect-src 'self' https://auth.example.test https://api.example.test; "
            "img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:");
}

TEST(ContentSecurityPolicy, DevelopmentPolicyAddsLoopbackHttpAndWebSocketAfterTheApi) {
  EXPECT_EQ(development_csp(kOrigins),
            "default-src 'self'; "
            "connect-src 'self' https://auth.example.test https://api.example.test "
            "http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*; "
            "img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:");
}

TEST(ContentSecurityPolicy, ScriptHashBecomesTheOnlyScriptSourceBesideSelf) {
  const std::string policy = csp_with_script_hash(release_csp(kOrigins), "'sha256-abc='");
  EXPECT_TRUE(policy.starts_with(release_csp(kOrigins) + "; "));
  EXPECT_TRUE(policy.ends_with("; script-src 'self' 'sha256-abc='"));
  EXPECT_EQ(policy.find("'unsafe-inline'", policy.find("script-src")), std::string::npos)
      << "only styles may be inline";
  EXPECT_EQ(csp_with_script_hash("default-src 'self'", ""), "default-src 'self'");
}

TEST(ContentSecurityPolicy, BuiltConfigurationUsesTheDeploymentOrigins) {
  const AppConfig config = build_app_config();
  EXPECT_NE(config.csp.find("connect-src 'self' " + std::string("https://")), std::string::npos);
  EXPECT_NE(config.csp.find(config.api_origin), std::string::npos);
  EXPECT_EQ(config.window.width, 430);
  EXPECT_EQ(config.window.height, 720);
  EXPECT_EQ(config.window.min_width, 380);
  EXPECT_EQ(config.window.min_height, 620);
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.identity.identifier, "com.hourglade.desktop");
  EXPECT_EQ(config.identity.deep_link_scheme, "com.hourglade.desktop");
  EXPECT_EQ(config.identity.version, "0.1.0");
}

struct GrantCase {
  const char* name;
  Caller caller;
  const char* operation;
  bool allowed;
};

class GrantTest : public ::testing::TestWithParam<GrantCase> {};

TEST_P(GrantTest, DecidesByWindowOriginAndOperation) {
  const Grant grant = page_grant("app://localhost");
  EXPECT_EQ(grant_allows(grant, GetParam().caller, GetParam().operation), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    PageGrant, GrantTest,
    ::testing::Values(
        GrantCase{"listen", {"main", "app://localhost"}, "event.listen", true},
        GrantCase{"unlisten", {"main", "app://localhost"}, "event.unlisten", true},
        GrantCase{"deep_link", {"main", "app://localhost"}, "deep_link.get_current", true},
        GrantCase{"open_url", {"main", "app://localhost"}, "opener.open_url", true},
        GrantCase{"window_query", {"main", "app://localhost"}, "window.inner_size", true},
        GrantCase{"window_close", {"main", "app://localhost"}, "window.close", false},
        GrantCase{"open_path", {"main", "app://localhost"}, "opener.open_path", false},
        GrantCase{"reveal", {"main", "app://localhost"}, "opener.reveal_item_in_dir", false},
        GrantCase{"shell_execute", {"main", "app://localhost"}, "shell.execute", false},
        GrantCase{"prefix_only", {"main", "app://localhost"}, "event", false},
        GrantCase{"empty", {"main", "app://localhost"}, "", false},
        GrantCase{"remote_origin", {"main", "https://evil.example"}, "event.listen", false},
        GrantCase{"lookalike_origin", {"main", "app://localhost.evil"}, "event.listen", false},
        GrantCase{"null_origin", {"main", "null"}, "opener.open_url", false},
        GrantCase{"other_window", {"settings", "app://localhost"}, "event.listen", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Glob, MatchesTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"a*", "a", true},
      {"a*", "a/b?c=d", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"a*c", "abbbc", true},
      {"a*c", "abbbcd", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxcyyb", false},
      {"*a*a", "banana", true},
      {"*.test/x", "https://a.test/x", true},
      {"a?c", "abc", false},  // "?" is an ordinary character
      {"a?c", "a?c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

class AllowListTest : public ::testing::TestWithParam<std::pair<const char*, bool>> {
 protected:
  const UrlAllowList list = opener_allow_list({
      .auth_url = "https://auth.example.test",
      .privacy_url = "https://hourglade.example/privacy",
      .terms_url = "https://hourglade.example/terms",
      .support_url = "https://hourglade.example/support",
  });
};

TEST_P(AllowListTest, AllowsOnlyTheAuthorizeEndpointAndTheProductPages) {
  EXPECT_EQ(list.allows(GetParam().first), GetParam().second) << GetParam().first;
}

INSTANTIATE_TEST_SUITE_P(
    Opener, AllowListTest,
    ::testing::Values(
        std::pair{"https://auth.example.test/auth/v1/authorize", true},
        std::pair{"https://auth.example.test/auth/v1/authorize?provider=google&code_challenge=x",
                  true},
        std::pair{"https://hourglade.example/privacy", true},
        std::pair{"https://hourglade.example/terms", true},
        std::pair{"https://hourglade.example/support", true},
        std::pair{"https://hourglade.example/privacy?x=1", false},
        std::pair{"https://hourglade.example/privacy/", false},
        std::pair{"http://hourglade.example/privacy", false},
        std::pair{"https://auth.example.test/auth/v1/token", false},
        std::pair{"https://auth.example.test.evil.example/auth/v1/authorize", false},
        std::pair{"https://evil.example/?https://auth.example.test/auth/v1/authorize", false},
        std::pair{"file:///etc/passwd", false},
        std::pair{"", false}));

}  // namespace
}  // namespace hourglade
