/*
 * Answers the JSON API for the session, the running timer, the project catalog and time entries
 * from a SQL store. register_api_routes wraps each handler in authorized, which checks the token,
 * takes the store lock, opens a transaction and ends a lapsed timer before the handler runs.
 * Handlers answer problems themselves and return, which still commits; an exception rolls back.
 * Starting a timer, stopping it and creating an entry look up their operationId before they change
 * anything and record their answer with the change, so that a repeat gets the first outcome.
 */
#include "api.h"

#include <functional>

#include "auth.h"
#include "crypto.h"
#include "zone.h"

namespace localservice {

namespace {

constexpr std::size_t kIdMax = 128;
constexpr std::size_t kTextMax = 2000;
constexpr std::int64_t kMinuteMs = 60 * 1000;
// The message in stop_timer spells out the same 86400 (24 hours), so the two must change together.
constexpr std::int64_t kMaxIdleSeconds = 86400;

using Handler = std::function<void(const Principal&, const httplib::Request&, httplib::Response&)>;

json meta() { return json{{"serverTime", iso_instant(now_ms())}}; }

// Keeps the member in the answer with a null value instead of leaving it out.
json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// timer_json and end_timer read these columns by position, and recover_lapsed_timer finds the
// column it adds at index 6. A column added or moved here shifts them.
constexpr const char* kTimerColumns =
    "id, workspace_id, description, project_id, started_at_ms, origin_device_id";

json timer_json(const Row& r) {
  return json{{"id", text(r[0])},
              {"workspaceId", text(r[1])},
              {"description", nullable(opt_text(r[2]))},
              {"projectId", nullable(opt_text(r[3]))},
              {"startedAt", iso_instant(integer(r[4]))},
              {"originDeviceId", text(r[5])}};
}

// The order matters to entry_json and to make_cursor, which takes the id from index 0 and the
// start from index 3.
constexpr const char* kEntryColumns =
    "id, description, project_id, start_ms, end_ms, duration_minutes";

json entry_json(const Row& r) {
  return json{{"id", text(r[0])},
              {"description", nullable(opt_text(r[1]))},
              {"projectId", nullable(opt_text(r[2]))},
              {"startAt", iso_instant(integer(r[3]))},
              {"endAt", iso_instant(integer(r[4]))},
              {"durationMinutes", integer(r[5])}};
}

// Ends a running timer (a row of kTimerColumns) at `end`, never before its start, with the
// given drafts: a timer of a minute or more becomes an entry, a shorter one is dropped. Gives
// the `data` of a stop's answer.
json end_timer(Store& store, const std::string& user, const Row& timer, std::int64_t end,
               const std::optional<std::string>& description,
               const std::optional<std::string>& project) {
  // Relies on the transaction that authorized opened: without it, a failure between the two writes
  // below could leave an entry whose timer still runs.
  const std::string timer_id = text(timer[0]);
  const std::string workspace = text(timer[1]);
  const std::int64_t started = integer(timer[4]);
  // An idle stop can reach back before the start: a timer begun at 11:55 and stopped at 12:00 with
  // 600 idle seconds would end at 11:50. It ends at 11:55 instead, with 0 minutes, and is dropped.
  end = std::max(started, end);
  // Whole minutes, rounded down: 119 seconds count as 1 and 59 as 0. The entry still keeps its
  // exact end in end_ms.
  const std::int64_t minutes = (end - started) / kMinuteMs;
  if (minutes < 1) {
    // The row stays, marked as ended, so that a later heartbeat can still report what became of
    // the timer.
    store.exec(
        "UPDATE timers SET ended_at_ms = ?, end_outcome = 'timer_discarded_too_short' WHERE id = ?",
        {end, timer_id});
    return {{"discarded", true}, {"entry", nullptr}};
  }
  const std::string entry_id = random_uuid();
  store.exec(
      "INSERT INTO entries (id, user_id, workspace_id, description, project_id, start_ms, "
      "end_ms, duration_minutes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {entry_id, user, workspace, description ? Value(*description) : Value(nullptr),
       project ? Value(*project) : Value(nullptr), started, end, minutes});
  // Setting ended_at_ms is what takes the timer out of active_timer; without it the user couldn't
  // start another.
  store.exec("UPDATE timers SET ended_at_ms = ?, end_outcome = 'timer_stopped' WHERE id = ?",
             {end, timer_id});
  auto entry = store.query(std::string("SELECT ") + kEntryColumns + " FROM entries WHERE id = ?",
                           {entry_id});
  return {{"discarded", false}, {"entry", entry_json(entry[0])}};
}

// A timer whose client stopped sending heartbeats (the app was killed, the computer lost its
// network or went to sleep) is ended at its last sign of life: its last heartbeat, or its start
// when it never had one. Checked at every request of the user, so whatever the user reads or
// sends next (the timer, entries, a heartbeat, a stop) already meets the recovered timer.
void recover_lapsed_timer(Store& store, const std::string& user, std::int64_t lease_ms) {
  // A lease of zero or less turns the recovery off.
  if (lease_ms <= 0) return;
  auto rows = store.query(std::string("SELECT ") + kTimerColumns +
                              ", COALESCE(last_heartbeat_ms, started_at_ms) FROM timers "
                              "WHERE user_id = ? AND ended_at_ms IS NULL",
                          {user});
  if (rows.empty()) return;
  // For a timer without a heartbeat this is its start, so it ends with 0 minutes and end_timer
  // drops it.
  const std::int64_t last_alive = integer(rows[0][6]);
  // The exact end of the lease still counts as alive: with 120000 ms and a heartbeat at 10:00:00,
  // the timer runs on at 10:02:00. A request after that ends it as of 10:00:00.
  if (now_ms() - last_alive <= lease_ms) return;
  // No client sends final drafts here, so the timer's own description and project are used.
  end_timer(store, user, rows[0], last_alive, opt_text(rows[0][2]), opt_text(rows[0][3]));
}

// Wraps a handler: the access token is checked first, then the handler runs holding the store
// lock, so each request's reads and writes are one step; a lapsed timer of the user is ended
// first, in the same step.
httplib::Server::Handler authorized(Context& ctx, Handler handler) {
  // ctx is held by reference and read at each request, so it must outlive the server.
  return [&ctx, handler](const httplib::Request& req, httplib::Response& res) {
    std::string token = bearer_token(req);
    if (token.empty()) {
      return send_problem(res, 401, "unauthorized", "Sign in to continue.");
    }
    // Done before the lock below is taken, so a request with a bad token doesn't wait for it or
    // hold it.
    TokenCheck check = verify_access_token(ctx, token);
    if (!check.principal) {
      if (check.code == "token_expired") {
        return send_problem(res, 401, "token_expired", "Your session has expired. Sign in again.");
      }
      return send_problem(res, 401, "unauthorized", "Your sign-in is not valid. Sign in again.");
    }
    std::lock_guard lock(ctx.store->mutex());
    // Takes SQLite's write lock at once instead of at the first write, so no other connection can
    // write between a handler's reads and its own writes. The mutex covers just the users of this
    // Store object.
    ctx.store->exec("BEGIN IMMEDIATE");
    try {
      recover_lapsed_timer(*ctx.store, check.principal->user_id,
                           std::int64_t{ctx.options.timer_lease_seconds} * 1000);
      handler(*check.principal, req, res);
      // Reached after error answers too, since handlers return normally from them; a lapsed timer
      // ended above then stays ended.
      ctx.store->exec("COMMIT");
    } catch (...) {
      // Undoes the recovery as well; the user's next request does it again.
      ctx.store->exec("ROLLBACK");
      throw;
    }
  };
}

// Empty both for an unknown workspace and for one the user isn't a member of, so check_workspace
// gives the same 404 for the two.
std::optional<std::string> role_in(Store& store, const std::string& user, const std::string& ws) {
  auto rows = store.query("SELECT role FROM memberships WHERE user_id = ? AND workspace_id = ?",
                          {user, ws});
  if (rows.empty()) return std::nullopt;
  return text(rows[0][0]);
}

// Checks that the user may read (or, with write, change) the workspace; answers when not.
bool check_workspace(Store& store, const Principal& who, const std::string& ws, bool write,
                     httplib::Response& res) {
  auto role = role_in(store, who.user_id, ws);
  if (!role) {
    send_problem(res, 404, "workspace_not_found",
                 "This workspace doesn't exist or you aren't a member of it.");
    return false;
  }
  // Just the role "viewer" is held back; any other role value may write.
  if (write && *role == "viewer") {
    send_problem(res, 403, "workspace_read_only", "You have view-only access to this workspace.");
    return false;
  }
  return true;
}

// No project is a valid choice. The lookup includes the workspace, so a project of another
// workspace counts as not found. On false the answer is already sent and the caller must return.
bool check_project(Store& store, const std::optional<std::string>& project, const std::string& ws,
                   httplib::Response& res) {
  if (!project) return true;
  if (store.query("SELECT 1 FROM projects WHERE id = ? AND workspace_id = ?", {*project, ws})
          .empty()) {
    send_problem(res, 422, "project_not_found", "This project doesn't exist in the workspace.");
    return false;
  }
  return true;
}

// A repeated operationId answers with the first outcome. Gives true when it answered.
bool replay_operation(Store& store, const Principal& who, const std::string& operation,
                      const std::string& kind, httplib::Response& res) {
  auto rows = store.query(
      "SELECT kind, status, body FROM operations WHERE user_id = ? AND operation_id = ?",
      {who.user_id, operation});
  if (rows.empty()) return false;
  // Nothing but the kind is compared: a repeat of the same kind with other fields gets the first
  // answer, and its new fields are ignored.
  if (text(rows[0][0]) != kind) {
    send_problem(res, 409, "operation_conflict",
                 "This operationId was already used for a different request.");
    return true;
  }
  // The last argument turns exceptions off: text that doesn't parse gives a discarded value, for
  // which is_object is false.
  json body = json::parse(text(rows[0][2]), nullptr, false);
  // The stored serverTime belongs to the first answer, so it is made anew. Stop and entry answers
  // carry no meta and are sent as stored.
  if (body.is_object() && body.contains("meta")) body["meta"] = meta();
  send_json(res, static_cast<int>(integer(rows[0][1])), body);
  return true;
}

// Called for successes, in the same transaction as the change itself, so the two are kept or
// undone together. A refused request leaves no record, and its operationId can be used again.
void record_operation(Store& store, const Principal& who, const std::string& operation,
                      const std::string& kind, int status, const json& body) {
  store.exec(
      "INSERT INTO operations (user_id, operation_id, kind, status, body) VALUES (?, ?, ?, ?, ?)",
      {who.user_id, operation, kind, static_cast<std::int64_t>(status), body.dump()});
}

// A timer runs as long as ended_at_ms is null. start_timer refuses a second one, so the first row
// is taken.
std::optional<Row> active_timer(Store& store, const std::string& user) {
  auto rows = store.query(std::string("SELECT ") + kTimerColumns +
                              " FROM timers WHERE user_id = ? AND ended_at_ms IS NULL",
                          {user});
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

// Lets handlers chain their checks with ||: the chain stops at the first error, so the request
// gets one answer and the fields after it aren't read.
bool bad_request(httplib::Response& res, const std::optional<std::string>& error) {
  if (!error) return false;
  send_problem(res, 400, "invalid_request", *error);
  return true;
}

void get_session(const Principal& who, const httplib::Request&, httplib::Response& res,
                 Store& store) {
  auto users = store.query("SELECT id, email, timezone FROM users WHERE id = ?", {who.user_id});
  // A token can still pass its check after the account's row is gone.
  if (users.empty())
    return send_problem(res, 401, "unauthorized", "This account no longer exists.");
  // Starts as an array, so a user without workspaces gets [] and not null.
  json workspaces = json::array();
  for (const auto& r : store.query("SELECT w.id, w.name, m.role FROM memberships m JOIN workspaces "
                                   "w ON w.id = m.workspace_id "
                                   "WHERE m.user_id = ? ORDER BY m.position, w.name",
                                   {who.user_id})) {
    workspaces.push_back({{"id", text(r[0])}, {"name", text(r[1])}, {"role", text(r[2])}});
  }
  send_json(res, 200,
            {{"data",
              {{"user",
                {{"id", text(users[0][0])},
                 {"email", text(users[0][1])},
                 {"timezone", text(users[0][2])}}},
               {"workspaces", workspaces}}}});
}

// Having no running timer is a normal state, answered with 200 and data null.
void get_timer(const Principal& who, const httplib::Request&, httplib::Response& res,
               Store& store) {
  auto timer = active_timer(store, who.user_id);
  send_json(res, 200, {{"data", timer ? timer_json(*timer) : json(nullptr)}, {"meta", meta()}});
}

void start_timer(const Principal& who, const httplib::Request& req, httplib::Response& res,
                 Store& store) {
  auto body = read_json_object(req, res);
  if (!body) return;
  std::string operation, workspace, platform;
  std::optional<std::string> project, description;
  if (bad_request(res, required_string(*body, "operationId", kIdMax, operation)) ||
      bad_request(res, required_string(*body, "workspaceId", kIdMax, workspace)) ||
      bad_request(res, required_string(*body, "platform", 32, platform)) ||
      bad_request(res, nullable_string(*body, "projectId", kIdMax, project)) ||
      bad_request(res, nullable_string(*body, "description", kTextMax, description))) {
    return;
  }
  const std::string device = req.get_header_value("X-Hourglade-Device-Id");
  if (device.empty() || device.size() > kIdMax) {
    return send_problem(res, 400, "device_id_required",
                        "The X-Hourglade-Device-Id header is required to start a timer.");
  }
  // Comes before the checks on state: the timer that the first try started would otherwise make
  // its repeat fail with timer_already_running.
  if (replay_operation(store, who, operation, "timer.start", res)) return;
  if (!check_workspace(store, who, workspace, true, res) ||
      !check_project(store, project, workspace, res)) {
    return;
  }
  // One running timer per user, across all workspaces. A lapsed one has already been ended by
  // authorized, so it doesn't block the start.
  if (auto running = active_timer(store, who.user_id)) {
    return send_problem(res, 409, "timer_already_running", "A timer is already running.",
                        {{"activeTimer", timer_json(*running)}});
  }
  const std::string id = random_uuid();
  store.exec(
      "INSERT INTO timers (id, user_id, workspace_id, description, project_id, started_at_ms, "
      "origin_device_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, who.user_id, workspace, description ? Value(*description) : Value(nullptr),
       project ? Value(*project) : Value(nullptr), now_ms(), device});
  // Finds the row just inserted in this transaction, which is why the result is used without a
  // test.
  auto timer = active_timer(store, who.user_id);
  json answer{{"data", {{"timer", timer_json(*timer)}}}, {"meta", meta()}};
  record_operation(store, who, operation, "timer.start", 201, answer);
  send_json(res, 201, answer);
}

void stop_timer(const Principal& who, const httplib::Request& req, httplib::Response& res,
                Store& store) {
  auto body = read_json_object(req, res);
  if (!body) return;
  std::string operation, timer_id, reason;
  std::optional<std::string> project, description;
  if (bad_request(res, required_string(*body, "operationId", kIdMax, operation)) ||
      bad_request(res, required_string(*body, "timerId", kIdMax, timer_id)) ||
      bad_request(res, required_string(*body, "reason", 16, reason)) ||
      bad_request(res, nullable_string(*body, "projectId", kIdMax, project)) ||
      bad_request(res, nullable_string(*body, "description", kTextMax, description))) {
    return;
  }
  if (reason != "user" && reason != "logout" && reason != "idle" && reason != "exit") {
    return send_problem(res, 400, "invalid_request",
                        "reason must be one of user, logout, idle, exit.");
  }
  std::int64_t idle_seconds = 0;
  if (auto it = body->find("idleSeconds"); it != body->end()) {
    // The type test has to come first, as get would throw on a string.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > kMaxIdleSeconds) {
      return send_problem(res, 400, "invalid_request",
                          "idleSeconds must be a whole number from 0 to 86400.");
    }
    // Only an idle stop moves the end back; other stops end now.
    if (reason == "idle") idle_seconds = it->get<std::int64_t>();
  } else if (reason == "idle") {
    return send_problem(res, 400, "invalid_request", "idleSeconds is required for an idle stop.");
  }
  // A repeat must be caught before the lookup: the first stop ended the timer, so the query would
  // find nothing and answer timer_changed.
  if (replay_operation(store, who, operation, "timer.stop", res)) return;
  auto rows = store.query(std::string("SELECT ") + kTimerColumns +
                              " FROM timers WHERE id = ? AND user_id = ? AND ended_at_ms IS NULL",
                          {timer_id, who.user_id});
  if (rows.empty()) {
    return send_problem(res, 409, "timer_changed",
                        "This timer was already stopped or changed on another device.");
  }
  // Taken from the timer and not from the request; the project is checked against it below.
  const std::string workspace = text(rows[0][1]);
  // The stop carries the final drafts; a member left out keeps the timer's own value.
  if (!body->contains("description")) description = opt_text(rows[0][2]);
  // Looks in the body, since an empty optional alone can't tell a project sent as null from one
  // left out.
  if (!body->contains("projectId")) project = opt_text(rows[0][3]);
  if (!check_project(store, project, workspace, res)) return;
  // Counted back from the service's clock, not from a time the client sends.
  const std::int64_t end = now_ms() - idle_seconds * 1000;
  json data = end_timer(store, who.user_id, rows[0], end, description, project);
  json answer{{"data", data}};
  // A dropped timer is recorded as well, so a repeat hears of the discard and not of a changed
  // timer.
  record_operation(store, who, operation, "timer.stop", 200, answer);
  send_json(res, 200, answer);
}

void heartbeat(const Principal& who, const httplib::Request& req, httplib::Response& res,
               Store& store) {
  auto body = read_json_object(req, res);
  if (!body) return;
  std::string timer_id;
  if (bad_request(res, required_string(*body, "timerId", kIdMax, timer_id))) return;
  // Looks for ended timers too, unlike active_timer, so the answer can say how the timer ended.
  auto rows =
      store.query("SELECT ended_at_ms, end_outcome FROM timers WHERE id = ? AND user_id = ?",
                  {timer_id, who.user_id});
  if (rows.empty()) {
    return send_problem(res, 409, "timer_changed", "This timer is not your active timer.");
  }
  // The outcome is one that end_timer wrote, timer_stopped or timer_discarded_too_short. A client
  // back from a long sleep gets it here, since authorized ended its timer just before.
  if (opt_text(rows[0][0])) {
    return send_json(res, 200, {{"data", {{"outcome", text(rows[0][1])}}}});
  }
  // Moves the time that recover_lapsed_timer measures from. A repeat just writes a newer time, so
  // no operationId is needed.
  store.exec("UPDATE timers SET last_heartbeat_ms = ? WHERE id = ?", {now_ms(), timer_id});
  send_json(res, 200, {{"data", {{"outcome", "running"}}}});
}

void get_catalog(const Principal& who, const httplib::Request& req, httplib::Response& res,
                 Store& store) {
  // The first capture group of the route's pattern, here the workspace id.
  const std::string ws = req.matches[1];
  if (!check_workspace(store, who, ws, false, res)) return;
  // Counts on a row: check_workspace has just found the membership, and info[0] is read below
  // without a test.
  auto info = store.query(
      "SELECT w.id, w.name, m.role FROM workspaces w JOIN memberships m ON m.workspace_id = w.id "
      "WHERE w.id = ? AND m.user_id = ?",
      {ws, who.user_id});
  json projects = json::array();
  for (const auto& r : store.query(
           "SELECT id, name, color FROM projects WHERE workspace_id = ? ORDER BY position, name",
           {ws})) {
    projects.push_back({{"id", text(r[0])}, {"name", text(r[1])}, {"color", text(r[2])}});
  }
  send_json(res, 200,
            {{"data",
              {{"workspace",
                {{"id", text(info[0][0])}, {"name", text(info[0][1])}, {"role", text(info[0][2])}}},
               {"projects", projects}}},
             {"meta", meta()}});
}

// Cursors are opaque to clients: base64url of "<start ms>:<entry id>" of the last entry sent.
std::string make_cursor(const Row& last) {
  return base64url_encode(std::to_string(integer(last[3])) + ":" + text(last[0]));
}

bool read_cursor(const std::string& cursor, std::int64_t& start, std::string& id) {
  // Decodes into a local string, so start and id are set only once the whole cursor has passed.
  std::string raw;
  if (cursor.size() > 256 || !base64url_decode(cursor, raw)) return false;
  // The first ":" ends the number, and both sides must hold something. At most 15 digits keep
  // stoll in range; "1700000000000:e1" has 13.
  auto colon = raw.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 15 || colon + 1 >= raw.size())
    return false;
  for (std::size_t i = 0; i < colon; ++i) {
    // Refuses a sign or a space, which stoll would accept.
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  start = std::stoll(raw.substr(0, colon));
  id = raw.substr(colon + 1);
  return true;
}

void list_entries(const Principal& who, const httplib::Request& req, httplib::Response& res,
                  Store& store, int page_size_cap) {
  const std::string ws = req.matches[1];
  auto from = parse_date(req.get_param_value("from"));
  auto to = parse_date(req.get_param_value("to"));
  const std::string zone = req.get_param_value("timezone");
  if (!from || !to) {
    return send_problem(res, 400, "invalid_request", "from and to must be days as YYYY-MM-DD.");
  }
  if (!is_known_zone(zone)) {
    return send_problem(res, 400, "invalid_timezone", "timezone must be a known IANA time zone.");
  }
  int limit = 200;
  if (req.has_param("limit")) {
    const std::string l = req.get_param_value("limit");
    // The length and digit tests run first, so stoi gets one to three digits and can't throw.
    if (l.empty() || l.size() > 3 || l.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(l) < 1 || std::stoi(l) > 200) {
      return send_problem(res, 400, "invalid_request", "limit must be a number from 1 to 200.");
    }
    limit = std::stoi(l);
  }
  // The cap may be lower than the limit asked for, so a short page doesn't mean the end;
  // nextCursor tells that.
  const int page_size = std::min(limit, page_size_cap);
  std::int64_t after_start = 0;
  std::string after_id;
  const bool has_cursor = req.has_param("cursor");
  if (has_cursor && !read_cursor(req.get_param_value("cursor"), after_start, after_id)) {
    return send_problem(res, 400, "invalid_cursor", "The cursor is not valid.");
  }
  if (!check_workspace(store, who, ws, false, res)) return;
  // Covers whole local days as a half-open range, from midnight of the first to midnight after the
  // last. The two ends are converted separately, so a day needn't have 24 hours. An entry belongs
  // to the day it starts, even if it runs past midnight.
  auto range_start = local_to_utc_ms(zone, *from, 0);
  auto range_end = local_to_utc_ms(zone, next_day(*to), 0);
  if (!range_start || !range_end || *range_end <= *range_start) {
    return send_problem(res, 400, "invalid_request", "to must not be before from.");
  }
  // Newest first; the cursor continues after the last entry of the previous page.
  std::string sql = std::string("SELECT ") + kEntryColumns +
                    " FROM entries WHERE user_id = ? AND workspace_id = ? AND start_ms >= ? "
                    "AND start_ms < ?";
  // The values must follow the order of the question marks, so the cursor's three go in before the
  // LIMIT.
  std::vector<Value> params{who.user_id, ws, *range_start, *range_end};
  if (has_cursor) {
    // The id breaks ties between equal starts. If entries "b" and "a" both start at 1000 and the
    // page ended with "b", the second half finds "a"; start_ms < 1000 alone would lose it.
    sql += " AND (start_ms < ? OR (start_ms = ? AND id < ?))";
    params.insert(params.end(), {after_start, after_start, after_id});
  }
  sql += " ORDER BY start_ms DESC, id DESC LIMIT ?";
  // Asks for one row more than it sends, to learn whether another page follows: for a page of 50,
  // a 51st row means yes.
  params.emplace_back(static_cast<std::int64_t>(page_size + 1));
  auto rows = store.query(sql, params);
  json next = nullptr;
  if (rows.size() > static_cast<std::size_t>(page_size)) {
    rows.resize(static_cast<std::size_t>(page_size));
    // Made after the extra row is cut off: a cursor naming that row would skip it on the next
    // page.
    next = make_cursor(rows.back());
  }
  json entries = json::array();
  for (const auto& r : rows) entries.push_back(entry_json(r));
  send_json(res, 200, {{"data", {{"entries", entries}, {"nextCursor", next}}}});
}

void create_entry(const Principal& who, const httplib::Request& req, httplib::Response& res,
                  Store& store) {
  const std::string ws = req.matches[1];
  auto body = read_json_object(req, res);
  if (!body) return;
  std::string operation, date_text, start_text, end_text, zone;
  std::optional<std::string> project;
  if (bad_request(res, required_string(*body, "operationId", kIdMax, operation)) ||
      bad_request(res, required_string(*body, "date", 10, date_text)) ||
      bad_request(res, required_string(*body, "startTime", 5, start_text)) ||
      bad_request(res, required_string(*body, "endTime", 5, end_text)) ||
      bad_request(res, required_string(*body, "timezone", 64, zone)) ||
      bad_request(res, nullable_string(*body, "projectId", kIdMax, project))) {
    return;
  }
  auto description = body->find("description");
  // An empty string passes; null or a missing member doesn't.
  if (description == body->end() || !description->is_string()) {
    return send_problem(res, 400, "invalid_request", "description must be a string.");
  }
  // Counts bytes, not characters, so text beyond ASCII reaches the limit sooner.
  if (description->get_ref<const std::string&>().size() > kTextMax) {
    return send_problem(res, 400, "invalid_request", "description is too long.");
  }
  if (auto tags = body->find("tags"); tags != body->end() && !tags->is_array()) {
    return send_problem(res, 400, "invalid_request", "tags must be an array.");
  }
  auto date = parse_date(date_text);
  auto start_minutes = parse_time_of_day(start_text);
  auto end_minutes = parse_time_of_day(end_text);
  if (!date) return send_problem(res, 400, "invalid_request", "date must be a day as YYYY-MM-DD.");
  if (!start_minutes || !end_minutes) {
    return send_problem(res, 400, "invalid_request",
                        "startTime and endTime must be times as HH:MM.");
  }
  if (!is_known_zone(zone)) {
    return send_problem(res, 400, "invalid_timezone", "timezone must be a known IANA time zone.");
  }
  // Placed before the checks on state, so a repeat gets its first answer even if the user's role
  // or the project has changed since.
  if (replay_operation(store, who, operation, "entry.create", res)) return;
  if (!check_workspace(store, who, ws, true, res) || !check_project(store, project, ws, res))
    return;
  // The length is taken between the two instants, not the clock times: 01:00 to 04:00 gives 120
  // minutes on a day whose clock skips an hour in between.
  auto start = local_to_utc_ms(zone, *date, *start_minutes);
  auto end = local_to_utc_ms(zone, *date, *end_minutes);
  // Both times fall on the same date, so 23:00 to 01:00 comes out negative and is refused, as is
  // 09:00 to 09:00 with 0.
  if (!start || !end || *end - *start < kMinuteMs) {
    return send_problem(res, 422, "invalid_time_range",
                        "The end time must be after the start time.");
  }
  const std::string id = random_uuid();
  store.exec(
      "INSERT INTO entries (id, user_id, workspace_id, description, project_id, start_ms, end_ms, "
      "duration_minutes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {id, who.user_id, ws, description->get<std::string>(),
       project ? Value(*project) : Value(nullptr), *start, *end, (*end - *start) / kMinuteMs});
  auto entry =
      store.query(std::string("SELECT ") + kEntryColumns + " FROM entries WHERE id = ?", {id});
  json answer{{"data", {{"entry", entry_json(entry[0])}}}};
  record_operation(store, who, operation, "entry.create", 201, answer);
  send_json(res, 201, answer);
}

}  // namespace

void register_api_routes(httplib::Server& server, Context& ctx) {
  // The handlers keep a reference to this Store while authorized goes through ctx.store, so the
  // pointer must keep naming the same object as long as the server runs.
  Store& store = *ctx.store;
  // Turns a plain function into the form authorized takes, adding the store as its last argument.
  auto bind =
      [&store](void (*fn)(const Principal&, const httplib::Request&, httplib::Response&, Store&)) {
        return [&store, fn](const Principal& who, const httplib::Request& req,
                            httplib::Response& res) { fn(who, req, res, store); };
      };
  server.Get("/api/v1/session", authorized(ctx, bind(get_session)));
  server.Get("/api/v1/timer", authorized(ctx, bind(get_timer)));
  server.Post("/api/v1/timer/start", authorized(ctx, bind(start_timer)));
  server.Post("/api/v1/timer/stop", authorized(ctx, bind(stop_timer)));
  server.Post("/api/v1/timer/heartbeat", authorized(ctx, bind(heartbeat)));
  server.Get(R"(/api/v1/workspaces/([^/]+)/catalog)", authorized(ctx, bind(get_catalog)));
  // Read once, at registration, so a later change to this option has no effect, while
  // timer_lease_seconds is read at each request.
  const int cap = ctx.options.entries_page_size;
  // Needs its own lambda, as list_entries takes the cap as a fifth argument and doesn't fit the
  // function type of bind.
  server.Get(R"(/api/v1/workspaces/([^/]+)/entries)",
             authorized(ctx, [&store, cap](const Principal& who, const httplib::Request& req,
                                           httplib::Response& res) {
               list_entries(who, req, res, store, cap);
             }));
  server.Post(R"(/api/v1/workspaces/([^/]+)/entries)", authorized(ctx, bind(create_entry)));
}

}  // namespace localservice
