// The login's refresh token in the system's secret store: one item, service
// "com.hourglade.desktop", account "supabase-refresh-token". The token never appears in a log
// or an error text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/secret_store.h"
#include "shell/shell.h"

namespace hourglade {

struct KeychainEntry {
  std::shared_ptr<SecretStore> store;
  std::string service;
  std::string account;
};

Result<KeychainEntry> keychain_entry();
Status write_token(const KeychainEntry& entry, const std::string& token);
Result<std::optional<std::string>> read_token(const KeychainEntry& entry);
Status delete_token(const KeychainEntry& entry);

}  // namespace hourglade
