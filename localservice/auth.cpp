/*
 * Serves the /auth/v1 routes of the local service: sign-in by password, refresh token or PKCE
 * code, plus a consent page, user lookup and logout. Each grant ends in session_json, which pairs
 * a signed access token with a fresh refresh token tied to one row in sessions. That row is the
 * shared state: verify_access_token and refresh_grant both consult its revoked flag, so setting it
 * ends the session for both kinds of token. The browser flow runs from authorize_page through
 * authorize_continue, which stores a hashed code with its challenge, to pkce_grant, which redeems
 * it. Store access goes under the store mutex, taken by the handlers and by verify_access_token,
 * not by the small helpers.
 */
#include "auth.h"

#include "crypto.h"
#include "zone.h"

namespace localservice {

namespace {

// 300,000 ms; pkce_grant refuses only a greater age, so a code exactly that old still passes.
constexpr std::int64_t kAuthCodeLifetimeMs = 5 * 60 * 1000;

// Auth errors in the shape auth-js reads: `code` (with the API version header) and
// `error_code` carry the machine code, `msg` the message.
void send_auth_error(httplib::Response& res, int status, const std::string& code,
                     const std::string& message) {
  res.set_header("X-Supabase-Api-Version", "2024-01-01");
  send_json(res, status, json{{"code", code}, {"error_code", code}, {"msg", message}});
}

// Built from id and email alone, without a store read, so it can be called with or without the
// lock. The creation and confirmation times are one fixed value for all users, while
// last_sign_in_at is the time of this reply.
json user_json(const std::string& id, const std::string& email) {
  const std::string epoch = "2026-01-01T00:00:00.000Z";
  return json{{"id", id},
              {"aud", "authenticated"},
              {"role", "authenticated"},
              {"email", email},
              {"email_confirmed_at", epoch},
              {"phone", ""},
              {"confirmed_at", epoch},
              {"last_sign_in_at", iso_instant(now_ms())},
              {"app_metadata", {{"provider", "email"}, {"providers", json::array({"email"})}}},
              {"user_metadata", json::object()},
              {"identities", json::array()},
              {"created_at", epoch},
              {"updated_at", epoch},
              {"is_anonymous", false}};
}

// Stores a new refresh token of the session and gives it; the store lock is held by the caller.
std::string new_refresh_token(Store& store, const std::string& session_id) {
  // The plain token leaves only through the return value. The table keeps its SHA-256 in hex, so
  // refresh_grant must hash what a client sends before looking it up.
  std::string token = random_token();
  store.exec("INSERT INTO refresh_tokens (token_hash, session_id) VALUES (?, ?)",
             {hex(sha256(token)), session_id});
  return token;
}

json session_json(const Context& ctx, const Principal& who, const std::string& refresh_token) {
  // One clock reading serves both the token and the reply, so expires_at equals the exp claim.
  // Division drops the milliseconds: 5,999 ms gives second 5, and with a lifetime of 3600 both
  // values are 3605.
  std::int64_t now_s = now_ms() / 1000;
  return json{{"access_token", make_access_token(ctx, who, now_s)},
              {"token_type", "bearer"},
              {"expires_in", ctx.options.access_token_ttl},
              {"expires_at", now_s + ctx.options.access_token_ttl},
              {"refresh_token", refresh_token},
              {"user", user_json(who.user_id, who.email)}};
}

// Starts a new session for the user; the store lock is held by the caller.
json start_session(Context& ctx, const std::string& user_id, const std::string& email) {
  Principal who{user_id, email, random_uuid()};
  // The session row goes in before its refresh token and before the reply is built, because
  // refresh_grant joins through sessions and verify_access_token refuses a token whose session has
  // no row.
  ctx.store->exec("INSERT INTO sessions (id, user_id, created_ms) VALUES (?, ?, ?)",
                  {who.session_id, user_id, now_ms()});
  return session_json(ctx, who, new_refresh_token(*ctx.store, who.session_id));
}

void password_grant(Context& ctx, const json& body, httplib::Response& res) {
  std::string email, password;
  // A true result from required_string means the field was refused, so the branch is the failure
  // path; otherwise the value is in the last argument.
  if (required_string(body, "email", 320, email)) {
    return send_auth_error(res, 400, "validation_failed", "An email address is required.");
  }
  if (required_string(body, "password", 1024, password)) {
    return send_auth_error(res, 400, "validation_failed", "A password is required.");
  }
  std::vector<Row> rows;
  {
    // The lock covers only this query. The rows are copied out, so the slow hash check below does
    // not hold up other requests.
    std::lock_guard lock(ctx.store->mutex());
    rows = ctx.store->query("SELECT id, email, password_hash FROM users WHERE email = ?", {email});
  }
  // The hash is checked outside the lock: it is deliberately slow.
  if (rows.empty() || !verify_password(password, text(rows[0][2]))) {
    // An unknown address and a wrong password get the same status, code and message, so the reply
    // text does not say which one failed. The empty test must stay first, since rows[0] does not
    // exist without a match.
    return send_auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
  }
  // Locked again because start_session writes two rows and expects its caller to hold the lock
  // until both are in.
  std::lock_guard lock(ctx.store->mutex());
  send_json(res, 200, start_session(ctx, text(rows[0][0]), text(rows[0][1])));
}

void refresh_grant(Context& ctx, const json& body, httplib::Response& res) {
  std::string token;
  if (required_string(body, "refresh_token", 256, token)) {
    return send_auth_error(res, 400, "validation_failed", "A refresh token is required.");
  }
  Store& store = *ctx.store;
  // Held from the lookup to the new token. Of two requests with the same token, the second can
  // only run after the first has marked it revoked, so it lands in the reuse branch instead of
  // also getting a successor.
  std::lock_guard lock(store.mutex());
  // Columns by index: 0 session id, 1 token revoked, 2 session revoked, 3 user id, 4 email. Keep
  // the reads below in step with this list.
  auto rows = store.query(
      "SELECT t.session_id, t.revoked, s.revoked, u.id, u.email FROM refresh_tokens t "
      "JOIN sessions s ON s.id = t.session_id JOIN users u ON u.id = s.user_id "
      "WHERE t.token_hash = ?",
      {hex(sha256(token))});
  // The session flag is tested before the token flag. Once a session has ended by logout or reuse,
  // its tokens all answer "not found", and the reuse branch runs only for a session still live.
  if (rows.empty() || integer(rows[0][2]) != 0) {
    return send_auth_error(res, 400, "refresh_token_not_found",
                           "Invalid Refresh Token: Refresh Token Not Found");
  }
  const std::string session_id = text(rows[0][0]);
  if (integer(rows[0][1]) != 0) {
    // A rotated token came back: someone may hold a copy, so the whole session ends.
    store.exec("UPDATE sessions SET revoked = 1 WHERE id = ?", {session_id});
    store.exec("UPDATE refresh_tokens SET revoked = 1 WHERE session_id = ?", {session_id});
    return send_auth_error(res, 400, "refresh_token_already_used",
                           "Invalid Refresh Token: Already Used");
  }
  // Rotation: the presented token is retired and a successor issued under the same session id, so
  // access tokens handed out earlier in this session stay valid until they expire.
  store.exec("UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?", {hex(sha256(token))});
  Principal who{text(rows[0][3]), text(rows[0][4]), session_id};
  send_json(res, 200, session_json(ctx, who, new_refresh_token(store, session_id)));
}

void pkce_grant(Context& ctx, const json& body, httplib::Response& res) {
  std::string code, verifier;
  if (required_string(body, "auth_code", 256, code)) {
    return send_auth_error(res, 400, "validation_failed", "An authorization code is required.");
  }
  if (required_string(body, "code_verifier", 256, verifier)) {
    return send_auth_error(res, 400, "validation_failed", "A code verifier is required.");
  }
  Store& store = *ctx.store;
  // Lookup, marking as used and session start happen under one lock, so two requests cannot both
  // redeem the same code.
  std::lock_guard lock(store.mutex());
  const std::string code_hash = hex(sha256(code));
  auto rows = store.query(
      "SELECT c.user_id, c.challenge, c.created_ms, c.used, u.email FROM auth_codes c "
      "JOIN users u ON u.id = c.user_id WHERE c.code_hash = ?",
      {code_hash});
  // Unknown and already used codes give the same answer. A used code does not end the session it
  // once opened, unlike a reused refresh token.
  if (rows.empty() || integer(rows[0][3]) != 0) {
    return send_auth_error(res, 404, "flow_state_not_found",
                           "invalid flow state, no valid flow state found");
  }
  // One attempt per code, whatever its outcome.
  store.exec("UPDATE auth_codes SET used = 1 WHERE code_hash = ?", {code_hash});
  // The code is already marked used here, so an expired code or a wrong verifier cannot be
  // retried; the client has to start again from the authorize page.
  if (now_ms() - integer(rows[0][2]) > kAuthCodeLifetimeMs) {
    return send_auth_error(res, 400, "flow_state_expired", "The sign-in request has expired.");
  }
  // The PKCE proof: hashing the verifier must reproduce the challenge text saved by
  // authorize_continue. The comparison is on encoded text, so both sides need the same base64url
  // form.
  if (!constant_time_equal(base64url_encode(sha256(verifier)), text(rows[0][1]))) {
    return send_auth_error(res, 400, "bad_code_verifier",
                           "code challenge does not match previously saved code verifier");
  }
  send_json(res, 200, start_session(ctx, text(rows[0][0]), text(rows[0][4])));
}

// Answers a refused token in the shape auth-js expects; gives the principal when accepted.
std::optional<Principal> authenticate(Context& ctx, const httplib::Request& req,
                                      httplib::Response& res) {
  std::string token = bearer_token(req);
  if (token.empty()) {
    send_auth_error(res, 401, "no_authorization", "This endpoint requires a Bearer token");
    return std::nullopt;
  }
  TokenCheck check = verify_access_token(ctx, token);
  if (!check.principal) {
    // Only session_not_found keeps its own code. Others, such as token_expired, are reported as
    // bad_jwt, with the specific message still passed along.
    send_auth_error(res, 403, check.code == "session_not_found" ? check.code : "bad_jwt",
                    check.message);
  }
  return check.principal;
}

// Whole-string comparison, with no prefix or pattern matching: an entry ending in /cb does not
// admit /cb/ or /cb?x=1. An empty list allows nothing.
bool redirect_allowed(const Context& ctx, const std::string& url) {
  for (const auto& allowed : ctx.options.allowed_redirects) {
    if (url == allowed) return true;
  }
  return false;
}

// Makes text fit for the double-quoted value attributes of the authorize page. Each input
// character is handled once, so the ampersands it adds are not escaped again: a"b becomes
// a&quot;b. Bytes of UTF-8 sequences pass through unchanged.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Percent-encodes each byte outside letters, digits and - _ . ~ for use as a query value. The loop
// variable is unsigned so that bytes from 0x80 up index the digit table correctly: 0xC3 gives 12
// and 3, hence %C3. A space becomes %20, not a plus sign.
std::string url_encode(const std::string& s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Checks the authorize parameters; gives an error message or nothing.
std::optional<std::string> check_authorize_params(const Context& ctx,
                                                  const std::string& redirect_to,
                                                  const std::string& challenge) {
  if (!redirect_allowed(ctx, redirect_to)) return "redirect_to is not an allowed callback URL.";
  std::string decoded;
  // An unpadded 32-byte digest takes 43 base64url characters, hence the lower bound. Decoding only
  // proves that the text is valid base64url; the bytes are dropped and the challenge is stored as
  // it came.
  if (challenge.size() < 43 || challenge.size() > 128 || !base64url_decode(challenge, decoded)) {
    return "code_challenge must be a base64url SHA-256 digest.";
  }
  return std::nullopt;
}

// The policy blocks scripts and outside resources but admits the page's inline style block. The
// form can still post, since form-action does not fall back to default-src. The no-store header
// matters for the redirect too, whose Location carries the code.
void set_page_headers(httplib::Response& res) {
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cache-Control", "no-store");
}

void authorize_page(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string provider = req.get_param_value("provider");
  const std::string redirect_to = req.get_param_value("redirect_to");
  const std::string challenge = req.get_param_value("code_challenge");
  std::string method = req.get_param_value("code_challenge_method");
  // Lets S256 and s256 both pass. The inner cast is needed because tolower is undefined for
  // negative char values.
  for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (provider != "google") {
    return send_auth_error(res, 400, "validation_failed", "Unsupported provider.");
  }
  if (method != "s256") {
    return send_auth_error(res, 400, "validation_failed", "code_challenge_method must be s256.");
  }
  // Checked before the page is shown, so a bad callback gets a JSON error and is neither displayed
  // nor redirected to.
  if (auto err = check_authorize_params(ctx, redirect_to, challenge)) {
    return send_auth_error(res, 400, "validation_failed", *err);
  }
  set_page_headers(res);
  res.set_content(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>Hourglade local "
      "sign-in</title>"
      "<style>body{font-family:sans-serif;max-width:28rem;margin:4rem auto;padding:0 1rem}"
      "button{font-size:1rem;padding:.6rem 1rem;margin-right:.5rem}</style></head><body>"
      "<h1>Hourglade local sign-in</h1>"
      "<p>This local service stands in for Google. Sign in as the demo user?</p>"
      "<form method=\"post\" action=\"/auth/v1/authorize/continue\">"
      "<input type=\"hidden\" name=\"redirect_to\" value=\"" +
          html_escape(redirect_to) +
          "\">"
          "<input type=\"hidden\" name=\"code_challenge\" value=\"" +
          html_escape(challenge) +
          "\">"
          "<button type=\"submit\" name=\"action\" value=\"continue\">Continue as the demo "
          "user</button>"
          "<button type=\"submit\" name=\"action\" value=\"cancel\">Cancel</button>"
          "</form></body></html>",
      "text/html; charset=utf-8");
}

void authorize_continue(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string redirect_to = req.get_param_value("redirect_to");
  const std::string challenge = req.get_param_value("code_challenge");
  // The hidden fields come back from the browser and may differ from what the page sent, so they
  // are checked afresh. This must stay ahead of both redirects, the cancel one included.
  if (auto err = check_authorize_params(ctx, redirect_to, challenge)) {
    return send_auth_error(res, 400, "validation_failed", *err);
  }
  // An allowed callback may already have a query: /cb becomes /cb?code=..., while /cb?x=1 becomes
  // /cb?x=1&code=...
  const char joiner = redirect_to.find('?') == std::string::npos ? '?' : '&';
  std::string location;
  if (req.get_param_value("action") == "cancel") {
    location = redirect_to + joiner + "error=access_denied&error_description=" +
               url_encode("The user cancelled the sign-in.");
  } else {
    Store& store = *ctx.store;
    std::lock_guard lock(store.mutex());
    // The user with the lowest rowid is signed in; the request has no say in which one.
    auto users = store.query("SELECT id FROM users ORDER BY rowid LIMIT 1");
    if (users.empty()) return send_auth_error(res, 500, "unexpected_failure", "No demo user.");
    std::string code = random_uuid();
    // Only the hash of the code is stored, with the challenge beside it for pkce_grant. The used
    // column is left to its default.
    store.exec(
        "INSERT INTO auth_codes (code_hash, user_id, challenge, created_ms) VALUES (?, ?, ?, ?)",
        {hex(sha256(code)), text(users[0][0]), challenge, now_ms()});
    location = redirect_to + joiner + "code=" + url_encode(code);
  }
  set_page_headers(res);
  // 303 makes the browser fetch the callback with GET after this POST, rather than post the form
  // again.
  res.status = 303;
  res.set_header("Location", location);
}

}  // namespace

// Gives header.payload.signature, where the HMAC covers the two encoded parts and the dot between
// them. verify_access_token recomputes it over exactly that text, and it requires exp, sub,
// session_id and role, so those claims must keep their names and types.
std::string make_access_token(const Context& ctx, const Principal& who, std::int64_t issued_at_s) {
  json header{{"alg", "HS256"}, {"typ", "JWT"}};
  json payload{{"iss", ctx.issuer},
               {"sub", who.user_id},
               {"aud", "authenticated"},
               {"exp", issued_at_s + ctx.options.access_token_ttl},
               {"iat", issued_at_s},
               {"email", who.email},
               {"role", "authenticated"},
               {"aal", "aal1"},
               {"session_id", who.session_id},
               {"is_anonymous", false}};
  std::string signing_input =
      base64url_encode(header.dump()) + "." + base64url_encode(payload.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(ctx.jwt_secret, signing_input));
}

namespace {
// A member that must be text; anything else (absent, a number, an object) reads as "".
std::string text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

// Checks run from shape to signature to claims to session, and no claim is read until the
// signature has matched. It takes the store lock itself, for the session lookup only, so callers
// come in without it.
TokenCheck verify_access_token(Context& ctx, const std::string& token) {
  TokenCheck refused{std::nullopt, "bad_jwt", "invalid JWT: unable to parse or verify signature"};
  auto first = token.find('.');
  // A missing first dot is carried over as npos; searching from npos + 1 would wrap round to
  // position 0. For aa.bb.cc the dots are at 2 and 5, so the payload is 5 - 2 - 1 = 2 characters
  // from position 3. A third dot is refused.
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return refused;
  }
  std::string header_raw, payload_raw, signature;
  if (!base64url_decode(token.substr(0, first), header_raw) ||
      !base64url_decode(token.substr(first + 1, second - first - 1), payload_raw) ||
      !base64url_decode(token.substr(second + 1), signature)) {
    return refused;
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so fails the next test.
  json header = json::parse(header_raw, nullptr, false);
  // The algorithm is fixed here rather than taken from the token, so a header naming another one,
  // or none, is refused.
  if (!header.is_object() || text_member(header, "alg") != "HS256") return refused;
  if (!constant_time_equal(hmac_sha256(ctx.jwt_secret, token.substr(0, second)), signature)) {
    return refused;
  }
  json payload = json::parse(payload_raw, nullptr, false);
  // On a non-const object, operator[] adds a null for an absent key. A missing claim therefore
  // fails its type test like a wrongly typed one, and the later get calls cannot throw. Email is
  // optional and reads as empty.
  if (!payload.is_object() || !payload["exp"].is_number_integer() || !payload["sub"].is_string() ||
      !payload["session_id"].is_string() || text_member(payload, "role") != "authenticated") {
    return refused;
  }
  // The expiry second itself is already too late: with exp 1000, a token passes at 999 and is
  // refused at 1000.
  if (payload["exp"].get<std::int64_t>() <= now_ms() / 1000) {
    return {std::nullopt, "token_expired", "invalid JWT: token is expired"};
  }
  Principal who{payload["sub"].get<std::string>(), text_member(payload, "email"),
                payload["session_id"].get<std::string>()};
  std::lock_guard lock(ctx.store->mutex());
  // This lookup is what lets logout take effect before a token expires. Matching on user_id as
  // well refuses a session id paired with another user.
  auto rows = ctx.store->query("SELECT revoked FROM sessions WHERE id = ? AND user_id = ?",
                               {who.session_id, who.user_id});
  if (rows.empty() || integer(rows[0][0]) != 0) {
    return {std::nullopt, "session_not_found",
            "Session from session_id claim in JWT does not exist"};
  }
  return {who, "", ""};
}

// True for paths under /auth/v1/ except the two browser steps, since a page navigation or plain
// form post cannot add an apikey header. The exceptions are exact, so /auth/v1/authorize/ with a
// trailing slash still needs the key.
bool auth_path_needs_public_key(const std::string& path) {
  return path.rfind("/auth/v1/", 0) == 0 && path != "/auth/v1/authorize" &&
         path != "/auth/v1/authorize/continue";
}

// Compares the apikey header with the configured key. This identifies no user; that comes from the
// bearer token through authenticate.
bool has_public_key(const Context& ctx, const httplib::Request& req) {
  return constant_time_equal(req.get_header_value("apikey"), ctx.options.public_key);
}

// The handlers keep a reference to ctx, so it must outlive the server's use of them.
void register_auth_routes(httplib::Server& server, Context& ctx) {
  server.Post("/auth/v1/token", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      return send_auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
    }
    // Read from the request parameters, not from the JSON body, which holds only the credentials
    // of the chosen grant.
    const std::string grant = req.get_param_value("grant_type");
    if (grant == "password") return password_grant(ctx, body, res);
    if (grant == "refresh_token") return refresh_grant(ctx, body, res);
    if (grant == "pkce") return pkce_grant(ctx, body, res);
    send_auth_error(res, 400, "validation_failed", "unsupported_grant_type");
  });

  server.Get("/auth/v1/user", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // On refusal authenticate has already written the error reply, so the handler only has to
    // stop.
    auto who = authenticate(ctx, req, res);
    if (who) send_json(res, 200, user_json(who->user_id, who->email));
  });

  server.Post("/auth/v1/logout", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto who = authenticate(ctx, req, res);
    if (!who) return;
    // Only an absent scope means global; a scope that is present but empty falls through to the
    // error below.
    std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    Store& store = *ctx.store;
    // Taken after authenticate has returned, because the token check locks the same mutex for its
    // own lookup.
    std::lock_guard lock(store.mutex());
    if (scope == "local") {
      store.exec("UPDATE sessions SET revoked = 1 WHERE id = ?", {who->session_id});
    } else if (scope == "others") {
      // Ends the user's other sessions and keeps the one this token belongs to. In each scope only
      // sessions rows change; refresh tokens stop working because refresh_grant checks the session
      // flag.
      store.exec("UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ?",
                 {who->user_id, who->session_id});
    } else if (scope == "global") {
      store.exec("UPDATE sessions SET revoked = 1 WHERE user_id = ?", {who->user_id});
    } else {
      return send_auth_error(res, 400, "validation_failed",
                             "scope must be global, local or others");
    }
    res.status = 204;
  });

  server.Get("/auth/v1/authorize", [&ctx](const httplib::Request& req, httplib::Response& res) {
    authorize_page(ctx, req, res);
  });
  server.Post("/auth/v1/authorize/continue",
              [&ctx](const httplib::Request& req, httplib::Response& res) {
                authorize_continue(ctx, req, res);
              });
}

}  // namespace localservice
