// The system's secret store: one generic-password item found by service and account.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace hourglade {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Replaces the item's secret, or adds the item; one item at most.
  virtual Status write(const std::string& service, const std::string& account,
                       const std::string& secret) = 0;
  // nullopt when no item exists; an error for every other failure (non-UTF-8 data included).
  virtual Result<std::optional<std::string>> read(const std::string& service,
                                                  const std::string& account) = 0;
  // true when an item was deleted, false when none existed.
  virtual Result<bool> remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service through libsecret, default collection.
std::shared_ptr<SecretStore> make_system_secret_store();

}  // namespace hourglade
