// The web's URL parser (WHATWG), for absolute URLs: what configure_runtime checks the service
// origin with. Also the UTF-8 helpers it rests on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hourglade {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Removes Unicode white space (the White_Space property) at both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view s);

// An absolute URL as the WHATWG URL parser reads it, reduced to what the origin check needs.
// Path segments are kept as parsed (not percent-encoded again); `path` is "/"-joined.
struct ParsedUrl {
  std::string scheme;    // lower case
  std::string username;  // empty when none
  std::optional<std::string> password;
  std::optional<std::string> host;  // domain (lower case), IPv4 dotted, or IPv6 in brackets
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;                   // "/" for "https://h" and "https://h/"
  std::optional<std::string> query;     // "" for a bare "?"
  std::optional<std::string> fragment;  // "" for a bare "#"
};

// Parses an absolute URL (no base). nullopt when the WHATWG parser would fail.
std::optional<ParsedUrl> parse_absolute_url(std::string_view input);

}  // namespace hourglade
