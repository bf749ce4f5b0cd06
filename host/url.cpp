/*
 * Parses absolute URLs the way browsers do and supplies the UTF-8 helpers this needs.
 * parse_absolute_url strips and checks the raw text, reads the scheme, cuts fragment and query off
 * the end, then works through user info, port, host and path in what is left. The scheme picks the
 * branch: special schemes send their host through percent-decoding, IDNA and IPv4 detection in
 * parse_special_host, while other schemes keep it as written through parse_opaque_host. Failure
 * travels upward as nullopt, so a caller gets a whole ParsedUrl or none.
 */
#include "url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace hourglade {

// --- UTF-8 ----------------------------------------------------------------------------------

namespace {

// Decodes one code point at s[i]; nullopt for an ill-formed sequence (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  // min is the smallest value that needs this many bytes; a smaller result means an overlong form.
  // C0 80 decodes to 0, which is below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up can't start a sequence.
    return std::nullopt;
  }
  // Has to come before the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

}  // namespace

// Steps from one decoded sequence to the next, so a continuation byte out of place is met as a
// first byte and fails. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto decoded = decode_utf8(s, i);
    if (!decoded) return false;
    i += decoded->second;
  }
  return true;
}

namespace {

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// The result is a view into the caller's text, which must outlive it. Text of white space alone
// comes back empty.
std::string_view trim_unicode_white_space(std::string_view s) {
  while (!s.empty()) {
    const auto decoded = decode_utf8(s, 0);
    if (!decoded || !is_unicode_white_space(decoded->first)) break;
    s.remove_prefix(decoded->second);
  }
  while (!s.empty()) {
    // Walks back over continuation bytes to the first byte of the last code point, since
    // decode_utf8 reads forwards. For U+3000 (E3 80 80) that is two steps, and the cut then takes
    // all three bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto decoded = decode_utf8(s, start);
    if (!decoded || !is_unicode_white_space(decoded->first)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// --- WHATWG URL parsing, absolute URLs only -------------------------------------------------

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_ascii_hex first. 'F' folds to 'f' and gives 5 + 10 = 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// Expects lower case, as parse_absolute_url has folded it. A special scheme takes "\" for "/",
// needs a host (except "file") and gets a path that starts with "/".
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Runs on the decoded domain, where a "%" left over, as from "%25" or a malformed escape, makes
// the host fail.
bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// Decodes once, left to right: "%2541" gives "%41", not "A". A "%" without two hex digits after it
// is copied as it is. The result can hold NUL or broken UTF-8, so parse_special_host checks it
// again.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or leading-0 octal. nullopt on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    // What follows may be empty: "0x" alone counts as 0.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // "010" is 8, and "08" fails because 8 is no octal digit. A lone "0" stays decimal.
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // value is at most 2^32 before this step, so times 16 plus a digit stays far inside 64 bits,
    // however long the part is.
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: already out of range
  }
  return value;
}

// Keeps empty parts and gives at least one, so callers may use back() at once: "1.2." gives "1",
// "2" and "". The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether the host must be an IPv4 address, passing over one trailing dot. A last part of
// digits counts even when it is no valid number: "a.09" gives true, and parse_ipv4 then fails the
// host instead of leaving it a domain name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The shift is 32 for one part and 8 for four, so the limit runs from 2^32 down to 256.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The text between the brackets of an IPv6 host; true when it is a valid address.
bool is_valid_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reads past the end give NUL, which matches neither test of the opening colons, so these need
  // no length check.
  const auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return false;
    i += 2;
    // Counts the "::" as one piece, so it stands for at least one group of zeros.
    compress = ++piece;
  }
  while (i < s.size()) {
    // Fails a ninth group and keeps the write at the end of the loop inside pieces.
    if (piece == 8) return false;
    if (s[i] == ':') {
      if (compress) return false;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < s.size() && is_ascii_hex(s[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[i]));
      ++i, ++length;
    }
    if (i < s.size() && s[i] == '.') {
      if (length == 0) return false;
      // The digits just read as hex belong to a dotted IPv4 tail, so it goes back and reads them
      // as decimal. The tail fills two pieces, hence at most six before it.
      i -= length;
      if (piece > 6) return false;
      std::size_t numbers_seen = 0;
      while (i < s.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (s[i] == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return false;
          }
        }
        if (i >= s.size() || !is_ascii_digit(s[i])) return false;
        while (i < s.size() && is_ascii_digit(s[i])) {
          const unsigned number = static_cast<unsigned>(s[i] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return false;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return false;
          ++i;
        }
        // Two decimal numbers share one 16-bit piece: 192.168 gives 192 * 256 + 168 = 49320.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      // A single ":" at the end is refused, while "1::" passes: there a second ":" follows and is
      // handled at the top of the loop.
      if (i >= s.size()) return false;
    } else if (i < s.size()) {
      return false;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  // With "::" the missing pieces are zeros; without it all eight must be there.
  return compress.has_value() || piece == 8;
}

// Expects lower case, so that "XN--" is found too. ASCII names without such a label skip ICU
// altogether.
bool needs_idna(std::string_view domain) {
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) != 0; })) {
    return true;
  }
  return domain.starts_with("xn--") || domain.find(".xn--") != std::string_view::npos;
}

// UTS #46 ToASCII with the web's options: non-transitional, bidi and joiner rules checked;
// hyphen placement and DNS lengths not checked, STD3 rules not applied.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call and shared by later ones; C++ lets one thread do this while others
  // wait. If it fails, idna stays null and later calls give nullopt as well.
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (idna == nullptr) return std::nullopt;
  status = U_ZERO_ERROR;
  std::string out(std::max<std::size_t>(domain.size() * 4, 64), '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const auto length = uidna_nameToASCII_UTF8(
      idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
      static_cast<std::int32_t>(out.size()), &info, &status);
  // ICU can report these label and length problems, so they are masked out here; the remaining
  // error bits, such as a disallowed character, fail the host.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                     UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length < 0 ||
      static_cast<std::size_t>(length) > out.size()) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The host of a URL with a special scheme; nullopt on failure.
std::optional<std::string> parse_special_host(std::string_view input) {
  // An IPv6 address is checked but kept as written apart from letter case: "[0:0::1]" and "[::1]"
  // stay different strings.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    if (!is_valid_ipv6(input.substr(1, input.size() - 2))) return std::nullopt;
    std::string lowered(input);
    for (char& c : lowered) c = ascii_lower(c);
    return lowered;
  }
  // Order matters: escapes are decoded first, so that "%41" folds to "a" and "%2F" is refused
  // below as "/". The IPv4 test comes last, on the final ASCII text.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  // Domain to ASCII: ASCII letters fold to lower case; a domain with non-ASCII text or a
  // Punycode label goes through UTS #46 as the web's parser does.
  for (char& c : domain) c = ascii_lower(c);
  if (needs_idna(domain)) {
    auto ascii = uts46_to_ascii(domain);
    if (!ascii) return std::nullopt;
    domain = std::move(*ascii);
  }
  // Tested after the mapping, which can delete characters: a host of one soft hyphen ends up
  // empty.
  if (domain.empty()) return std::nullopt;
  if (std::any_of(domain.begin(), domain.end(), is_forbidden_domain_code_point)) {
    return std::nullopt;
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    if (!is_valid_ipv6(input.substr(1, input.size() - 2))) return std::nullopt;
    return std::string(input);
  }
  for (char c : input) {
    if (c != '%' && is_forbidden_host_code_point(c)) return std::nullopt;
  }
  return std::string(input);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Takes "%2e" for a dot in either case, so an escaped ".." climbs like a plain one.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lowered(s);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Path state: splits on "/" (and "\" for special schemes) and resolves dot segments.
std::string parse_path(std::string_view s, bool special) {
  // Expects s without its leading slash. "a/../b" gives "/b"; "a/.." gives "/", since a dot
  // segment at the end leaves an empty segment behind. A ".." at the root is dropped, and empty
  // segments stay, so "a//b" gives "/a//b".
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    const bool at_end = i == s.size();
    if (!at_end && s[i] != '/' && !(special && s[i] == '\\')) continue;
    const std::string_view buffer = s.substr(start, i - start);
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(buffer);
    }
    start = i + 1;
  }
  std::string path;
  for (auto segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  // With the text known to be UTF-8, the splitting below can go byte by byte: an ASCII delimiter
  // can't occur inside a longer sequence.
  if (!is_valid_utf8(input)) return std::nullopt;

  ParsedUrl url;
  // s and the views cut from it point into the local input, so what goes into url has to be copied
  // into strings.
  std::string_view s = input;
  if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (is_ascii_alpha(s[colon]) || is_ascii_digit(s[colon]) ||
                              s[colon] == '+' || s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  // Text without a scheme fails here, but "localhost:8080/x" passes: it reads as scheme
  // "localhost" with the opaque path "8080/x" and no host.
  if (colon == s.size() || s[colon] != ':') return std::nullopt;
  for (char c : s.substr(0, colon)) url.scheme.push_back(ascii_lower(c));
  std::string_view rest = s.substr(colon + 1);
  const bool special = is_special_scheme(url.scheme);
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query come off the end first: neither can contain the other's start.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Must come after the fragment is cut: "/p#a?b" has the fragment "a?b" and no query.
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  bool has_authority = false;
  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      const std::string_view host_text = rest.substr(0, end);
      rest.remove_prefix(end);
      if (host_text.empty()) {
        url.host = "";
      } else {
        auto host = parse_special_host(host_text);
        if (!host) return std::nullopt;
        url.host = *host == "localhost" ? "" : *host;
      }
    } else {
      url.host = "";
    }
    if (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    url.path = parse_path(rest, true);
    return url;
  }
  if (special) {
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;
      const auto colon_pos = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, colon_pos));
      // An empty password is no password ("https://:@h" has none).
      if (colon_pos != std::string_view::npos && colon_pos + 1 < userinfo.size()) {
        url.password = std::string(userinfo.substr(colon_pos + 1));
      }
    }
    // The port starts at the first ":" outside brackets.
    std::size_t port_colon = std::string_view::npos;
    // Without this, the first ":" of "[::1]:8080" would be taken for the port's.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        port_colon = i;
        break;
      }
    }
    const std::string_view host_text = authority.substr(0, port_colon);
    if (host_text.empty() && (special || port_colon != std::string_view::npos)) {
      return std::nullopt;
    }
    if (port_colon != std::string_view::npos) {
      const std::string_view port_text = authority.substr(port_colon + 1);
      if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return std::nullopt;
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so port stays at 655359 or below and can't wrap, however
          // many digits there are.
          if (port > 65535) return std::nullopt;
        }
        // default_port is empty for other schemes, and an empty optional differs from any number,
        // so their port is kept.
        if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
      }
    }
    auto host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  }

  if (special) {
    if (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    url.path = parse_path(rest, true);
  } else if (has_authority) {
    url.path = rest.empty() ? "" : parse_path(rest.substr(1), false);
  } else if (!rest.empty() && rest[0] == '/') {
    url.path = parse_path(rest.substr(1), false);
  } else {
    url.path = std::string(rest);  // an opaque path
  }
  return url;
}

}  // namespace hourglade
