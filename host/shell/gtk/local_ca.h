// Local builds talk to the local reference service, whose certificate is issued by a CA made on
// its first run. For a loopback service origin only, the shell connects once the service is up,
// checks the service's certificate against that CA and allows exactly that certificate for the
// host in the web view. Nothing else is weakened: other hosts, and a certificate the CA did not
// issue, stay under the system's trust store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace hourglade::gtk {

struct LoopbackOrigin {
  std::string host;
  int port = 443;
};

// The host and port of an "https://" origin on loopback (localhost, 127.0.0.1, [::1]); none for
// anything else.
std::optional<LoopbackOrigin> loopback_https_origin(std::string_view origin);

// "$XDG_DATA_HOME/hourglade-local/ca.pem" (XDG_DATA_HOME defaulting to ~/.local/share).
std::string local_ca_path();

// Starts the check in the background on the event loop; retries while the service is not up.
void allow_local_ca_for_loopback(WebKitWebContext* context, std::string_view api_origin);

}  // namespace hourglade::gtk
