/*
 * Keeps a local CA and a localhost server certificate signed by it as PEM files in one directory,
 * reusing them while they still fit together and making new ones otherwise. Loaders return null
 * for a file they cannot use, which leads ensure_tls_files() to replace it. Functions returning an
 * optional string give an error text on failure and nullopt on success. Private keys and secrets
 * are written by write_private_file(), certificates by write_public_file().
 */
#include "tls_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "crypto.h"

namespace localservice {

namespace fs = std::filesystem;

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// No cipher is passed, so the PEM text holds the key unencrypted and belongs only in a private
// file.
std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so it is copied before BIO_free().
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// The context supplies the keys behind "hash" and "keyid": the first needs the certificate's
// public key already set, the second the issuer's subject key identifier.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext() stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes a self-signed CA; otherwise the result is a server certificate signed with
// issuer_key. Returns null when an extension or the signature fails.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                  long days) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  std::string serial = random_bytes(16);
  // Clearing the top bit keeps the positive serial within 16 bytes, as DER would otherwise put a
  // zero byte in front: 0x9c becomes 0x1c.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour ago tolerates a client whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Hourglade local"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For the CA the signer is the certificate itself, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok;
  if (!issuer) {
    // A path length of 0 lets this CA sign server certificates but no further CA below it.
    ok = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // Clients match the host against the alternative names, so each way to address the service
    // must be listed. "IP:::1" is the prefix "IP:" followed by the IPv6 address ::1.
    ok = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name,
                       "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields set above.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return CertPtr(nullptr, X509_free);
  }
  return cert;
}

std::optional<std::string> read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read " + file.string();
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return std::nullopt;
}

KeyPtr load_key(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return KeyPtr(nullptr, EVP_PKEY_free);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return KeyPtr(key, EVP_PKEY_free);
}

CertPtr load_cert(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return CertPtr(nullptr, X509_free);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return CertPtr(cert, X509_free);
}

// Permissions follow the umask here, so this does not suit keys.
bool write_public_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

bool write_private_file(const fs::path& file, const std::string& content) {
  // The mode given to open() applies only to a file it creates, so an old file with wider
  // permissions has to go first. O_EXCL then fails if the name has reappeared.
  fs::remove(file);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop continues from where it stopped.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

// An existing secret of at least 32 bytes is kept, so it survives restarts; one of 31 bytes is
// replaced. A file that exists but cannot be opened is an error, not a reason to overwrite it.
std::optional<std::string> ensure_secret_file(const fs::path& file, std::string& out) {
  if (fs::exists(file)) {
    if (auto err = read_file(file, out)) return err;
    if (out.size() >= 32) return std::nullopt;
  }
  out = random_token();
  if (!write_private_file(file, out)) return "cannot write " + file.string();
  return std::nullopt;
}

std::optional<std::string> ensure_tls_files(const fs::path& dir, TlsFiles& out) {
  // The code is not tested; a directory that could not be created makes the writes below fail.
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  out.ca_cert = dir / "ca.pem";
  out.server_cert = dir / "server.pem";
  out.server_key = dir / "server-key.pem";
  const fs::path ca_key_file = dir / "ca-key.pem";

  KeyPtr ca_key = load_key(ca_key_file);
  CertPtr ca = load_cert(out.ca_cert);
  bool new_ca = false;
  // Key and certificate are replaced together, so losing either file, or a pair that does not
  // match, gives a whole new CA.
  if (!ca_key || !ca || X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    ca_key = new_key();
    if (!ca_key) return "cannot create the CA key";
    ca = make_cert(ca_key.get(), "Hourglade local CA", nullptr, nullptr, 3650);
    if (!ca) return "cannot create the CA certificate";
    if (!write_private_file(ca_key_file, pem_of_key(ca_key.get())) ||
        !write_public_file(out.ca_cert, pem_of_cert(ca.get()))) {
      return "cannot write the CA files in " + dir.string();
    }
    // The old server certificate was signed by the previous key and cannot chain to this CA.
    new_ca = true;
  }

  KeyPtr key = load_key(out.server_key);
  CertPtr cert = load_cert(out.server_cert);
  // The null tests come first because the later calls need both objects. X509_cmp_current_time()
  // is positive for a time still ahead and 0 on error, so an unreadable expiry also counts as
  // invalid.
  bool valid = key && cert && !new_ca && X509_check_private_key(cert.get(), key.get()) == 1 &&
               X509_verify(cert.get(), ca_key.get()) == 1 &&
               X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
  if (!valid) {
    key = new_key();
    if (!key) return "cannot create the server key";
    cert = make_cert(key.get(), "localhost", ca.get(), ca_key.get(), 825);
    if (!cert) return "cannot create the server certificate";
    // If only the key gets written, the next call finds that it does not match the old certificate
    // and makes both again.
    if (!write_private_file(out.server_key, pem_of_key(key.get())) ||
        !write_public_file(out.server_cert, pem_of_cert(cert.get()))) {
      return "cannot write the server certificate in " + dir.string();
    }
  }
  return std::nullopt;
}

}  // namespace localservice
