#include "service/http_client.h"

#include <curl/curl.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "build_constants.h"

namespace hourglade {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlPartDeleter {
  void operator()(char* part) const { curl_free(part); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> split_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::unique_ptr<char, CurlPartDeleter> owned(raw);
    return std::string(raw);
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return UrlParts{*scheme, *host};
}

// A byte that may not appear in a header name or value: it would let the value end the line
// and smuggle further headers into the request.
bool has_control_character(std::string_view text) {
  for (const unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Keeps the body up to kMaxAnswerBytes; a chunk that would pass the bound ends the transfer
// (libcurl treats the short count as a write error).
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const std::size_t bytes = size * count;
  if (bytes > kMaxAnswerBytes - body->size()) return 0;
  body->append(data, bytes);
  return bytes;
}

// libcurl runs without signals (NOSIGNAL, as threads require), so a write to a connection the
// peer has closed, from TLS inside libcurl, would raise SIGPIPE and end the process. This
// blocks SIGPIPE on the calling thread for one request and drops any that became pending, so
// the write fails with EPIPE instead; the process's signal dispositions are left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(CURL* handle, std::chrono::milliseconds total_timeout)
      : handle_(handle), total_timeout_(total_timeout) {}
  ~CurlHttpClient() override {
    SigpipeGuard no_sigpipe;  // closing a TLS connection writes to it
    curl_easy_cleanup(handle_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> post(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body) override {
    const auto parts = split_url(url);
    if (!parts) return std::unexpected(Error("the request URL is invalid"));
    const bool loopback = is_loopback_host(parts->host);
    if (parts->scheme != "https" && !(parts->scheme == "http" && loopback)) {
      return std::unexpected(Error("the request URL must use HTTPS"));
    }

    CurlList header_list;
    for (const auto& [name, value] : headers) {
      if (name.empty() || has_control_character(name) || has_control_character(value) ||
          name.find(':') != std::string::npos) {
        return std::unexpected(Error("a request header is malformed"));
      }
      if (!append_header(header_list, name + ": " + value)) {
        return std::unexpected(Error("the request headers could not be built"));
      }
    }
    // Drop the headers that libcurl adds on its own: the request carries only ours.
    if (!append_header(header_list, "Expect:") || !append_header(header_list, "Accept:")) {
      return std::unexpected(Error("the request headers could not be built"));
    }

    // Reset keeps the handle's live connections, so consecutive requests reuse them.
    curl_easy_reset(handle_);
    HttpResponse response;
    std::string ca_file;
    if (build::kTrustLocalCa && loopback) ca_file = local_ca_file();
    char error_text[CURL_ERROR_SIZE] = {};

    bool set = true;
    set &= curl_easy_setopt(handle_, CURLOPT_URL, url.c_str()) == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1") == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS,
                            static_cast<long>(total_timeout_.count())) == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_POST, 1L) == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(body.size())) == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &response.body) == CURLE_OK;
    set &= curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
    if (!ca_file.empty()) {
      set &= curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK;
    }
    if (!set) return std::unexpected(Error("the request could not be configured"));

    CURLcode code;
    {
      SigpipeGuard no_sigpipe;
      code = curl_easy_perform(handle_);
    }
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not keep pointers into this call's locals.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);

    if (status == 0) {
      // No status line arrived: the request never got an answer.
      return std::unexpected(Error(error_text[0] ? error_text : curl_easy_strerror(code)));
    }
    response.status = status;
    response.body_complete = code == CURLE_OK;
    return response;
  }

 private:
  static bool append_header(CurlList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  }

  CURL* handle_;
  std::chrono::milliseconds total_timeout_;
};

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

std::string local_ca_file() {
  std::filesystem::path data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    data_home = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data_home = std::filesystem::path(home) / ".local" / "share";
  } else {
    return {};
  }
  const auto ca = data_home / "hourglade-local" / "ca.pem";
  std::error_code error;
  if (!std::filesystem::is_regular_file(ca, error)) return {};
  return ca.string();
}

Result<std::unique_ptr<HttpClient>> make_http_client(std::chrono::milliseconds total_timeout) {
  if (!global_init()) return std::unexpected(Error("libcurl could not be initialised"));
  CURL* handle = curl_easy_init();
  if (!handle) return std::unexpected(Error("libcurl could not create a handle"));
  return std::make_unique<CurlHttpClient>(handle, total_timeout);
}

}  // namespace hourglade
