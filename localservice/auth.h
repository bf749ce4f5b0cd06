// The auth service's endpoints under /auth/v1 (what @supabase/auth-js calls) and the access
// tokens: HS256 JWTs signed with the data directory's secret, checked on every API request.
#pragma once

#include <optional>
#include <string>

#include "http_util.h"

namespace localservice {

struct Principal {
  std::string user_id;
  std::string email;
  std::string session_id;
};

struct TokenCheck {
  std::optional<Principal> principal;
  std::string code;     // why it was refused: "bad_jwt", "token_expired", "session_not_found"
  std::string message;  // a sentence for the refusal
};

std::string make_access_token(const Context& ctx, const Principal& who, std::int64_t issued_at_s);
// Checks signature, algorithm, expiry and that the session is still live. Takes the store lock.
TokenCheck verify_access_token(Context& ctx, const std::string& token);

// Whether a request to an auth path must carry the public key (all but the browser pages).
bool auth_path_needs_public_key(const std::string& path);
bool has_public_key(const Context& ctx, const httplib::Request& req);

void register_auth_routes(httplib::Server& server, Context& ctx);

}  // namespace localservice
