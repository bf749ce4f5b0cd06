/*
 * Keeps the service's data in SQLite: opens the file, applies the schema, and runs statements
 * whose parameters and result columns travel as Value variants. open must succeed before any
 * statement runs. exec goes through query, so both bind, step and report failures the same way.
 * Neither takes the store's mutex; the caller holds it around all the statements that belong
 * together, as seed_demo_data does.
 */
#include "store.h"

#include <stdexcept>

#include "crypto.h"

namespace localservice {

namespace {

// Runs at each open, so the statements must be repeatable. foreign_keys and synchronous belong to
// the connection and need setting each time. IF NOT EXISTS leaves an existing table as it is, so a
// column added here does not reach an old database. one_active_timer covers just rows without an
// end: a user may have many ended timers but one running, and a second insert fails. An operation
// id is unique per user, not overall.
constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  timezone TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS memberships (
  user_id TEXT NOT NULL REFERENCES users(id), workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  role TEXT NOT NULL, position INTEGER NOT NULL, PRIMARY KEY (user_id, workspace_id));
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL REFERENCES workspaces(id), name TEXT NOT NULL,
  color TEXT NOT NULL, position INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS timers (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, workspace_id TEXT NOT NULL, description TEXT,
  project_id TEXT, started_at_ms INTEGER NOT NULL, origin_device_id TEXT NOT NULL,
  last_heartbeat_ms INTEGER, ended_at_ms INTEGER, end_outcome TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS one_active_timer ON timers(user_id) WHERE ended_at_ms IS NULL;
CREATE TABLE IF NOT EXISTS entries (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, workspace_id TEXT NOT NULL, description TEXT,
  project_id TEXT, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL,
  duration_minutes INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS entries_by_day ON entries(user_id, workspace_id, start_ms);
CREATE TABLE IF NOT EXISTS operations (
  user_id TEXT NOT NULL, operation_id TEXT NOT NULL, kind TEXT NOT NULL, status INTEGER NOT NULL,
  body TEXT NOT NULL, PRIMARY KEY (user_id, operation_id));
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_ms INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS auth_codes (
  code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, challenge TEXT NOT NULL,
  created_ms INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
)SQL";

void bind(sqlite3_stmt* stmt, const std::vector<Value>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    int index = static_cast<int>(i + 1);
    const Value& v = params[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      sqlite3_bind_null(stmt, index);
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
      sqlite3_bind_int64(stmt, index, *n);
    } else {
      const auto& s = std::get<std::string>(v);
      // The explicit size keeps text with zero bytes whole, and SQLITE_TRANSIENT makes SQLite take
      // its own copy, so the binding does not depend on params staying alive.
      sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
}

}  // namespace

Store::~Store() {
  // Also needed after a failed open, since SQLite usually gives a handle even then.
  if (db_) sqlite3_close(db_);
}

// Gives an error text on failure and nullopt on success.
std::optional<std::string> Store::open(const std::filesystem::path& file, bool fresh) {
  if (fresh) {
    std::error_code ec;
    // The -wal and -shm files go too: a write-ahead log left behind belongs to the old database,
    // not the new one. The error_code overload keeps a failed removal from throwing.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(file.string() + suffix, ec);
    }
  }
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    return "cannot open the database " + file.string();
  }
  // Waits up to 5 s for a lock held by another connection instead of failing at once. Set before
  // the schema runs, so that waits as well.
  sqlite3_busy_timeout(db_, 5000);
  char* error = nullptr;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &error) != SQLITE_OK) {
    // Copied first, because sqlite3_free releases the text that error points to.
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    return "cannot create the database schema: " + message;
  }
  return std::nullopt;
}

// Reads all rows into memory before it returns. Locking here would deadlock, since callers already
// hold the mutex and it is not recursive. The sql must be a single statement: SQLite compiles the
// first one and anything after it is ignored.
std::vector<Row> Store::query(const std::string& sql, const std::vector<Value>& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error(std::string("SQL prepare failed: ") + sqlite3_errmsg(db_));
  }
  bind(stmt, params);
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row;
    int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        // Reals and blobs come out as text too. sqlite3_column_text must run before
        // sqlite3_column_bytes, so that the size is that of the converted text.
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  // Taken before the finalize, as later SQLite calls may replace the message. The check of rc
  // waits until after it, so the statement is released before the throw.
  std::string message = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error("SQL step failed: " + message);
  return rows;
}

void Store::exec(const std::string& sql, const std::vector<Value>& params) { query(sql, params); }

// Counts the rows of the latest INSERT, UPDATE or DELETE on the connection. A SELECT does not
// reset it, so read it right after the exec and under the same lock.
std::int64_t Store::changes() const { return sqlite3_changes64(db_); }

// An integer 42 gives "42"; null gives an empty string, which opt_text tells apart from empty
// text.
std::string text(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return {};
}

std::optional<std::string> opt_text(const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  return text(v);
}

// Text is not parsed: the string "12" gives 0, and so does null.
std::int64_t integer(const Value& v) {
  if (auto n = std::get_if<std::int64_t>(&v)) return *n;
  return 0;
}

bool seed_demo_data(Store& store, const std::string& password) {
  std::lock_guard lock(store.mutex());
  // One user of any kind is enough to skip the seeding, so it can be called at each start without
  // adding rows twice.
  if (!store.query("SELECT 1 FROM users LIMIT 1").empty()) return false;
  // The rows go in together or not at all. A user left without workspaces would make the check
  // above skip the seeding next time.
  store.exec("BEGIN");
  try {
    const std::string user = random_uuid();
    store.exec("INSERT INTO users (id, email, password_hash, timezone) VALUES (?, ?, ?, ?)",
               {user, std::string("demo@hourglade.test"), hash_password(password),
                std::string("Europe/Berlin")});
    struct Project {
      const char* name;
      const char* color;
    };
    struct Workspace {
      const char* name;
      const char* role;
      std::vector<Project> projects;
    };
    const std::vector<Workspace> workspaces = {
        {"Studio",
         "owner",
         {{"Website relaunch", "#4f46e5"},
          {"Brand refresh", "#e11d48"},
          {"Internal tools", "#059669"},
          {"Support", "#d97706"}}},
        {"Client archive", "viewer", {{"Annual report", "#0891b2"}, {"Archive audit", "#7c3aed"}}},
    };
    std::int64_t ws_position = 0;
    for (const auto& ws : workspaces) {
      const std::string ws_id = random_uuid();
      // The workspace goes in before its membership and projects, because their foreign keys are
      // checked as each row is inserted.
      store.exec("INSERT INTO workspaces (id, name) VALUES (?, ?)", {ws_id, std::string(ws.name)});
      store.exec(
          "INSERT INTO memberships (user_id, workspace_id, role, position) VALUES (?, ?, ?, ?)",
          {user, ws_id, std::string(ws.role), ws_position++});
      // Starts again at 0 for each workspace, while ws_position runs across them: Studio gets 0
      // and Client archive 1.
      std::int64_t position = 0;
      for (const auto& p : ws.projects) {
        store.exec(
            "INSERT INTO projects (id, workspace_id, name, color, position) VALUES (?, ?, ?, ?, ?)",
            {random_uuid(), ws_id, std::string(p.name), std::string(p.color), position++});
      }
    }
    store.exec("COMMIT");
  } catch (...) {
    // Ends the transaction before the error goes on to the caller; otherwise the connection would
    // stay inside it and a later BEGIN would fail.
    store.exec("ROLLBACK");
    throw;
  }
  return true;
}

}  // namespace localservice
