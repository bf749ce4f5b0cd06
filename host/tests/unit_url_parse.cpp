// The web URL parser (absolute URLs) under the origin check.
#include <gtest/gtest.h>

#include <string>

#include "url.h"

namespace hourglade {
namespace {

struct UrlCase {
  std::string name;
  std::string input;
  std::string host;
  // Empty when the URL names no port or names its scheme's default: 443 is dropped under https but
  // kept under http.
  std::optional<std::uint16_t> port;
  std::string path;
};

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, NormalisesHostPortAndPath) {
  const auto& c = GetParam();
  const auto url = parse_absolute_url(c.input);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host.value_or("(none)"), c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->path, c.path);
}

// The IPv4 rows all reach one address: 2130706433 is 0x7F000001, so its bytes are 127, 0, 0 and 1,
// and in 127.1 the last part fills the three remaining bytes. The lambda turns each name into part
// of the test's name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlParse,
    ::testing::Values(
        UrlCase{"lower_cases", "HTTPS://Api.Example.COM", "api.example.com", std::nullopt, "/"},
        UrlCase{"international_name", "https://B\u00FCcher.Example", "xn--bcher-kva.example",
                std::nullopt, "/"},
        UrlCase{"fullwidth_and_ideographic_dot", "https://\uFF41\u3002b", "a.b", std::nullopt, "/"},
        UrlCase{"default_port_dropped", "https://h:443", "h", std::nullopt, "/"},
        UrlCase{"http_default_port", "http://h:80/", "h", std::nullopt, "/"},
        UrlCase{"other_port_kept", "http://h:443", "h", 443, "/"},
        UrlCase{"ipv4_shorthand", "https://127.1", "127.0.0.1", std::nullopt, "/"},
        UrlCase{"ipv4_hex_octal", "https://0x7f.00.0.01", "127.0.0.1", std::nullopt, "/"},
        UrlCase{"ipv4_single_number", "https://2130706433", "127.0.0.1", std::nullopt, "/"},
        UrlCase{"ipv6_embedded_v4", "https://[::FFFF:127.0.0.1]:8", "[::ffff:127.0.0.1]", 8,
                "/"},
        UrlCase{"dot_segments", "https://h/a/./b/../c", "h", std::nullopt, "/a/c"},
        UrlCase{"non_special_empty_path", "foo://h", "h", std::nullopt, ""},
        UrlCase{"file_localhost", "file://localhost/x", "", std::nullopt, "/x"}),
    [](const auto& p) { return p.param.name; });

TEST(UrlParse, KeepsEmptyQueryAndFragmentAsPresent) {
  const auto url = parse_absolute_url("https://h/?#");
  ASSERT_TRUE(url.has_value());
  // An absent optional never equals "", so these two checks fail both for a missing part and for
  // one with text.
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");
  const auto plain = parse_absolute_url("https://h/");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->query.has_value());
  EXPECT_FALSE(plain->fragment.has_value());
}

TEST(UrlParse, SplitsCredentialsAtTheLastAt) {
  // The last @ ends the credentials, leaving a@b:c@d:pass, and the first colon in that splits the
  // name from the password, which keeps its own colon.
  const auto url = parse_absolute_url("https://a@b:c@d:pass@host");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username, "a@b");
  EXPECT_EQ(url->password, "c@d:pass");
  EXPECT_EQ(url->host, "host");
}

}  // namespace
}  // namespace hourglade
