// Small wrappers over OpenSSL's libcrypto: randomness, digests, encodings, password hashing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace localservice {

std::string random_bytes(std::size_t count);
// A random RFC 4122 version 4 UUID in lower-case hyphenated form.
std::string random_uuid();
// A random opaque token (base64url of 32 random bytes).
std::string random_token();

std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex(std::string_view bytes);

std::string base64url_encode(std::string_view bytes);
// Decodes unpadded base64url; false on any character outside the alphabet or a bad length.
bool base64url_decode(std::string_view text, std::string& out);

bool constant_time_equal(std::string_view a, std::string_view b);

// "pbkdf2-sha256$<iterations>$<salt b64url>$<hash b64url>"
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace localservice
