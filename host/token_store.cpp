/*
 * Gets the system's secret store once per process and passes reads, writes and removals of one
 * item to it, through the entry that keychain_entry hands out.
 */
#include "token_store.h"

#include <mutex>

namespace hourglade {

namespace {
constexpr const char* kService = "com.hourglade.desktop";
constexpr const char* kAccount = "supabase-refresh-token";
}  // namespace

Result<KeychainEntry> keychain_entry() {
  // The process picks its credential store once, also when two first calls overlap.
  static std::once_flag once;
  static std::shared_ptr<SecretStore> store;
  std::call_once(once, [] { store = make_system_secret_store(); });
  // When the factory returns null, the once flag is spent, so every later call reports this error
  // too without trying again.
  if (!store) return std::unexpected(Error("The system secret store is unavailable"));
  return KeychainEntry{store, kService, kAccount};
}

Status write_token(const KeychainEntry& entry, const std::string& token) {
  return entry.store->write(entry.service, entry.account, token);
}

Result<std::optional<std::string>> read_token(const KeychainEntry& entry) {
  return entry.store->read(entry.service, entry.account);
}

Status delete_token(const KeychainEntry& entry) {
  auto removed = entry.store->remove(entry.service, entry.account);
  // Only the error is passed on; the value of a successful removal is dropped.
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace hourglade
