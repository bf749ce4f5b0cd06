// The data directory's certificates: a local CA made on first run and a server certificate for
// localhost, 127.0.0.1 and ::1 signed by it. Private keys are written with mode 0600.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace localservice {

struct TlsFiles {
  std::filesystem::path ca_cert;      // ca.pem: what local app builds trust for loopback
  std::filesystem::path server_cert;  // server.pem
  std::filesystem::path server_key;   // server-key.pem
};

// Creates what is missing (a new CA also renews the server certificate). Gives an error message
// on failure.
std::optional<std::string> ensure_tls_files(const std::filesystem::path& dir, TlsFiles& out);

// Reads a secret file, creating it (0600, random content) when absent.
std::optional<std::string> ensure_secret_file(const std::filesystem::path& file, std::string& out);

// Writes content to a new file that only its owner can read.
bool write_private_file(const std::filesystem::path& file, const std::string& content);

}  // namespace localservice
