// The secret store on Linux: the Secret Service (gnome-keyring, KWallet, KeePassXC) through
// libsecret. Items carry two attributes, "service" and "account", in the default collection.
#include <libsecret/secret.h>

#include <algorithm>
#include <string_view>

#include "platform/secret_store.h"

namespace hourglade {

namespace {

const SecretSchema* generic_password_schema() {
  // Matched by attributes only, so an item made by another Secret Service client with the
  // same service and account is the same item.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The message of a failed call; the error never carries the secret itself.
Error failure(const char* what, GError* error) {
  Error message = std::string("Secret store could not ") + what;
  if (error != nullptr) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  return message;
}

// UTF-8 check that accepts U+0000 (g_utf8_validate stops at a NUL byte and calls it invalid).
bool is_valid_utf8(const char* data, gsize length) {
  const std::string_view bytes(data, length);
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const auto nul = std::min(bytes.find('\0', start), bytes.size());
    if (g_utf8_validate(data + start, static_cast<gssize>(nul - start), nullptr) != TRUE) {
      return false;
    }
    start = nul + 1;
  }
  return true;
}

class LibsecretStore final : public SecretStore {
 public:
  Status write(const std::string& service, const std::string& account,
               const std::string& secret) override {
    GError* error = nullptr;
    // The exact bytes, U+0000 included: a C string would end the secret at the first NUL.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain");
    // The Secret Service replaces an item with the same attributes in one call.
    const gboolean stored = secret_password_store_binary_sync(
        generic_password_schema(), SECRET_COLLECTION_DEFAULT, service.c_str(), value, nullptr,
        &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored) return std::unexpected(failure("save the item", error));
    return {};
  }

  Result<std::optional<std::string>> read(const std::string& service,
                                          const std::string& account) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        generic_password_schema(), nullptr, &error, "service", service.c_str(), "account",
        account.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure("read the item", error));
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::optional<std::string> secret;
    if (is_valid_utf8(data, length)) secret.emplace(data, length);
    secret_value_unref(value);
    if (!secret) return std::unexpected(Error("Secret store item is not valid UTF-8 text"));
    return secret;
  }

  Result<bool> remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(generic_password_schema(), nullptr, &error, "service",
                                   service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure("delete the item", error));
    return removed == TRUE;
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store() {
  return std::make_shared<LibsecretStore>();
}

}  // namespace hourglade
