/*
 * Wraps libcrypto's random source, digests and key derivation, and adds the text encodings that
 * carry their output. Raw bytes travel in std::string and may include zero bytes, so they pass
 * through hex or base64url before they go into text. Password hashing joins these pieces:
 * hash_password writes the iteration count, a fresh salt and the derived key into one string, and
 * verify_password takes that string apart, derives again with the same salt and count, and
 * compares the results.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace localservice {

namespace {
// Used for new hashes only. verify_password takes the count from the stored string, so changing
// this value leaves existing hashes verifiable.
constexpr int kPasswordIterations = 210000;
// A character's position is its 6-bit value, for encoding and decoding alike, so the order must
// not change.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  // 32 bytes, the full output of one SHA-256 block.
  return out;
}
}  // namespace

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    // Throws rather than handing out the zero-filled buffer as if it were random.
    throw std::runtime_error("no randomness available");
  }
  return out;
}

std::string random_uuid() {
  std::string b = random_bytes(16);
  // The high half of byte 6 holds the version: 0xab becomes 0x4b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 are the variant, binary 10: 0xff becomes 0xbf.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// 32 bytes are 256 bits, which take 43 characters of 6 bits each.
std::string random_token() { return base64url_encode(random_bytes(32)); }

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index before the start of digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits shifted out at the top of acc were already written, since fewer than 6 are pending when
    // a byte arrives.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Two or four bits can remain; zeros fill them up on the right. The byte 0x4d gives 19 and then
  // 01 0000 = 16, so "TQ", with no padding sign.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

bool base64url_decode(std::string_view text, std::string& out) {
  out.clear();
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Only the canonical text: the bits left over after the last byte must be zero, or two
  // different texts would decode to the same bytes.
  return (acc & ((1u << bits) - 1u)) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hash_password(std::string_view password) {
  std::string salt = random_bytes(16);
  return "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$" + base64url_encode(salt) +
         "$" + base64url_encode(pbkdf2(password, salt, kPasswordIterations));
}

bool verify_password(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = stored.find('$', start);
    // For the last part pos is npos, and substr cuts the oversized count at the end of the text.
    parts.push_back(stored.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  // The '$' separator is not in the base64url alphabet, so salt and hash cannot add parts.
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int iterations = 0;
  // stoi throws on text without a number or one beyond int; either way the password is refused.
  try {
    iterations = std::stoi(std::string(parts[1]));
  } catch (...) {
    return false;
  }
  std::string salt, expected;
  if (iterations < 1 || !base64url_decode(parts[2], salt) || !base64url_decode(parts[3], expected))
    return false;
  return constant_time_equal(pbkdf2(password, salt, iterations), expected);
}

}  // namespace localservice
