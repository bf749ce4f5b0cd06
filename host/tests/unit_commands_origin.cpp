// The apiBaseUrl check of configure_runtime.
#include <gtest/gtest.h>

#include <string>

#include "commands.h"

namespace hourglade {
namespace {

using namespace std::string_literals;

constexpr std::string_view kLocal = "https://localhost:47820";
constexpr std::string_view kHosted = "https://api.hourglade.test";
const std::string kOk = "(accepted)";

struct OriginCase {
  std::string name;
  std::string input;
  std::string_view trusted;
  std::string expected;  // kOk or the message
};

std::ostream& operator<<(std::ostream& out, const OriginCase& c) { return out << c.name; }

class OriginCheck : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginCheck, GivesTheMessageOfTheFirstFailingStep) {
  const auto& c = GetParam();
  const auto result = check_api_origin(c.input, c.trusted);
  if (c.expected == kOk) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.trusted);
  } else {
    ASSERT_FALSE(result.has_value()) << "accepted as " << *result;
    EXPECT_EQ(result.error(), c.expected);
  }
}

const std::string kInvalid(kOriginInvalid);
const std::string kExtras(kOriginHasExtras);
const std::string kUntrusted(kOriginNotTrusted);
const std::string kMegabyte(1 << 20, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, OriginCheck,
    ::testing::Values(
        // Accepted: the constant itself, with white space and trailing slashes around it.
        OriginCase{"exact", "https://localhost:47820", kLocal, kOk},
        OriginCase{"exact_hosted", "https://api.hourglade.test", kHosted, kOk},
        OriginCase{"spaces", "   https://localhost:47820  ", kLocal, kOk},
        OriginCase{"one_slash", "https://localhost:47820/", kLocal, kOk},
        OriginCase{"many_slashes", "https://localhost:47820////", kLocal, kOk},
        OriginCase{"slash_then_space", "https://localhost:47820/ \t", kLocal, kOk},
        OriginCase{"ascii_controls_space", "\t\n\r\v\fhttps://localhost:47820\r\n", kLocal, kOk},
        OriginCase{"ideographic_and_nbsp", "\u3000https://localhost:47820/\u00A0", kLocal, kOk},
        OriginCase{"line_sep_and_nel", "\u2028\u0085https://localhost:47820\u205F\u202F", kLocal,
                   kOk},
        // Parses, but is not the constant byte for byte.
        OriginCase{"capitals_scheme_host", "HTTPS://LOCALHOST:47820", kLocal, kUntrusted},
        OriginCase{"capital_host", "https://Localhost:47820", kLocal, kUntrusted},
        OriginCase{"default_port", "https://api.hourglade.test:443", kHosted, kUntrusted},
        OriginCase{"plain_http", "http://api.hourglade.test", kHosted, kUntrusted},
        OriginCase{"plain_http_local", "http://localhost:47820", kLocal, kUntrusted},
        OriginCase{"other_port", "https://localhost:47821", kLocal, kUntrusted},
        OriginCase{"other_host", "https://127.0.0.1:47820", kLocal, kUntrusted},
        OriginCase{"slash_space_slash", "https://localhost:47820/ /", kLocal, kUntrusted},
        OriginCase{"inner_tab", "https://local\thost:47820", kLocal, kUntrusted},
        OriginCase{"dot_segment", "https://localhost:47820/.", kLocal, kUntrusted},
        OriginCase{"dot_dot_segment", "https://localhost:47820/api/..", kLocal, kUntrusted},
        OriginCase{"encoded_dots", "https://localhost:47820/%2e%2E", kLocal, kUntrusted},
        OriginCase{"empty_credentials", "https://@localhost:47820", kLocal, kUntrusted},
        OriginCase{"empty_user_and_password", "https://:@localhost:47820", kLocal, kUntrusted},
        OriginCase{"no_slashes", "https:localhost:47820", kLocal, kUntrusted},
        OriginCase{"backslashes", "https:\\\\localhost:47820", kLocal, kUntrusted},
        OriginCase{"percent_encoded_host", "https://local%68ost:47820", kLocal, kUntrusted},
        OriginCase{"empty_port", "https://localhost:", kLocal, kUntrusted},
        OriginCase{"zero_padded_port", "https://localhost:047820", kLocal, kUntrusted},
        OriginCase{"ipv6", "https://[::1]:47820", kLocal, kUntrusted},
        OriginCase{"short_ipv4", "https://127.1:47820", kLocal, kUntrusted},
        OriginCase{"hex_ipv4", "https://0x7f.0.0.1:47820", kLocal, kUntrusted},
        OriginCase{"non_ascii_host", "https://l\u00f6calhost:47820", kLocal, kUntrusted},
        OriginCase{"websocket_scheme", "wss://localhost:47820", kLocal, kUntrusted},
        OriginCase{"file_root", "file:///", kLocal, kUntrusted},
        OriginCase{"non_special_root", "foo:/.", kLocal, kUntrusted},
        OriginCase{"trailing_nul", "https://localhost:47820\0"s, kLocal, kUntrusted},
        OriginCase{"slash_then_nul", "https://localhost:47820/\0"s, kLocal, kUntrusted},
        OriginCase{"huge_host", "https://" + kMegabyte, kLocal, kUntrusted},
        // Credentials, a path, a query or a fragment.
        OriginCase{"path", "https://localhost:47820/api", kLocal, kExtras},
        OriginCase{"path_with_slash", "https://localhost:47820/api/", kLocal, kExtras},
        OriginCase{"empty_query", "https://localhost:47820/?", kLocal, kExtras},
        OriginCase{"empty_query_no_slash", "https://localhost:47820?", kLocal, kExtras},
        OriginCase{"empty_fragment", "https://localhost:47820#", kLocal, kExtras},
        OriginCase{"slash_fragment", "https://localhost:47820/#", kLocal, kExtras},
        OriginCase{"query", "https://localhost:47820?a=1", kLocal, kExtras},
        OriginCase{"user_and_password", "https://user:pass@localhost:47820", kLocal, kExtras},
        OriginCase{"user_only", "https://user@localhost:47820", kLocal, kExtras},
        OriginCase{"password_only", "https://:pass@localhost:47820", kLocal, kExtras},
        OriginCase{"backslash_path", "https://localhost:47820\\api", kLocal, kExtras},
        OriginCase{"double_slash_path", "https://localhost:47820//api", kLocal, kExtras},
        OriginCase{"nul_in_path", "https://localhost:47820/\0a"s, kLocal, kExtras},
        OriginCase{"huge_path", "https://localhost:47820/" + kMegabyte, kLocal, kExtras},
        OriginCase{"scheme_like_host", "localhost:47820", kLocal, kExtras},
        OriginCase{"mailto", "mailto:someone@example.com", kLocal, kExtras},
        OriginCase{"javascript", "javascript:alert(1)", kLocal, kExtras},
        OriginCase{"non_special_authority", "foo://localhost:47820", kLocal, kExtras},
        // Not an absolute URL at all.
        OriginCase{"empty", "", kLocal, kInvalid},
        OriginCase{"spaces_only", "    ", kLocal, kInvalid},
        OriginCase{"unicode_spaces_only", "\u3000\u00A0\u2003", kLocal, kInvalid},
        OriginCase{"slashes_only", "////", kLocal, kInvalid},
        OriginCase{"spaces_and_slashes", " / / ", kLocal, kInvalid},
        OriginCase{"scheme_only", "https://", kLocal, kInvalid},
        OriginCase{"scheme_colon", "https:", kLocal, kInvalid},
        OriginCase{"no_scheme", "127.0.0.1:47820", kLocal, kInvalid},
        OriginCase{"relative", "/api/v1", kLocal, kInvalid},
        OriginCase{"empty_host_with_port", "https://:47820", kLocal, kInvalid},
        OriginCase{"credentials_without_host", "https://user@", kLocal, kInvalid},
        OriginCase{"port_too_large", "https://localhost:65536", kLocal, kInvalid},
        OriginCase{"port_not_digits", "https://localhost:47a20", kLocal, kInvalid},
        OriginCase{"space_in_host", "https://local host:47820", kLocal, kInvalid},
        OriginCase{"nul_in_host", "https://local\0host:47820"s, kLocal, kInvalid},
        OriginCase{"encoded_nul_in_host", "https://local%00host:47820", kLocal, kInvalid},
        OriginCase{"ideographic_space_in_host", "https://local\u3000host:47820", kLocal,
                   kInvalid},
        OriginCase{"encoded_nbsp_in_host", "https://local%C2%A0host:47820", kLocal, kInvalid},
        OriginCase{"percent_in_host", "https://local%host:47820", kLocal, kInvalid},
        OriginCase{"unclosed_ipv6", "https://[::1:47820", kLocal, kInvalid},
        OriginCase{"bad_ipv6", "https://[1:2:3:4:5:6:7:8:9]", kLocal, kInvalid},
        OriginCase{"ipv4_part_too_large", "https://999.0.0.1", kLocal, kInvalid},
        OriginCase{"ipv4_too_many_parts", "https://1.2.3.4.5", kLocal, kInvalid},
        // International names go through UTS #46: what the web's parser refuses is invalid.
        OriginCase{"punycode_that_does_not_decode", "https://xn--a.com", kLocal, kInvalid},
        OriginCase{"punycode_uppercase_prefix", "https://XN--A.com", kLocal, kInvalid},
        OriginCase{"mixed_direction_label", "https://a\u05D0.com", kLocal, kInvalid},
        OriginCase{"disallowed_code_point", "https://a\u2488b.com", kLocal, kInvalid},
        OriginCase{"valid_punycode_elsewhere", "https://xn--bcher-kva.example", kLocal,
                   kUntrusted},
        OriginCase{"fullwidth_letters", "https://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:47820",
                   kLocal, kUntrusted},
        OriginCase{"non_utf8", "https://localhost:47820\xff", kLocal, kInvalid},
        OriginCase{"non_utf8_overlong_slash", "https://localhost:47820\xc0\xaf", kLocal, kInvalid},
        OriginCase{"huge_slashes", std::string(1 << 20, '/'), kLocal, kInvalid},
        OriginCase{"huge_spaces", std::string(1 << 20, ' '), kLocal, kInvalid}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace hourglade
