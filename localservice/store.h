// The SQLite database: one connection behind one mutex. Every statement is prepared and its
// values bound as parameters; nothing from a request is ever spliced into SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace localservice {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Row = std::vector<Value>;

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating the schema when new). With fresh, the old database is removed first.
  std::optional<std::string> open(const std::filesystem::path& file, bool fresh);

  // Runs one statement and gives its rows. Throws std::runtime_error on an SQL failure.
  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {});
  void exec(const std::string& sql, const std::vector<Value>& params = {});
  std::int64_t changes() const;

  // The lock that makes a request's statements one atomic step (held by the caller).
  std::mutex& mutex() { return mutex_; }

 private:
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

// Row value helpers.
std::string text(const Value& v);
std::optional<std::string> opt_text(const Value& v);
std::int64_t integer(const Value& v);

// Creates the demo user with two workspaces and a few projects when there is no user yet.
// Gives true when it created them.
bool seed_demo_data(Store& store, const std::string& password);

}  // namespace localservice
