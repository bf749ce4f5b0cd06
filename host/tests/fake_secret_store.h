// An in-memory secret store for unit tests, with a switch that makes every operation fail.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/secret_store.h"

namespace hourglade::testing {

// Keeps secrets in a map keyed by service and account together. write, read and remove each take
// the lock, count the attempt in calls and only then look at failing, so refused attempts are
// counted too and leave items untouched. Tests steer and inspect it through the public fields.
class FakeSecretStore : public SecretStore {
 public:
  Status write(const std::string& service, const std::string& account,
               const std::string& secret) override {
    std::lock_guard lock(mutex);
    ++calls;
    if (failing) return std::unexpected(Error("Secret store could not save the item: locked"));
    items[{service, account}] = secret;
    return {};
  }
  Result<std::optional<std::string>> read(const std::string& service,
                                          const std::string& account) override {
    std::lock_guard lock(mutex);
    ++calls;
    if (failing) return std::unexpected(Error("Secret store could not read the item: locked"));
    const auto it = items.find({service, account});
    // Absence is a success holding an empty optional, so it stays distinct from the locked error.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<bool> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex);
    ++calls;
    if (failing) return std::unexpected(Error("Secret store could not delete the item: locked"));
    return items.erase({service, account}) > 0;
  }

  void reset() {
    std::lock_guard lock(mutex);
    items.clear();
    calls = 0;
    failing = false;
  }

  // Not recursive: a test holding it must release it before calling a method above.
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> items;
  int calls = 0;
  bool failing = false;
};

}  // namespace hourglade::testing
