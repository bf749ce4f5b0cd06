/*
 * Lets the web view accept one certificate on a loopback host, after a TLS connection has tested
 * it against a CA file in the user's data directory. The origin is parsed first, and nothing
 * starts unless it is loopback and the CA file loads. A heap-allocated Probe then passes from
 * attempt to callback to timer, one attempt at a time, until a connection succeeds or the attempts
 * run out. All of it is asynchronous, so the caller gets no result.
 */
#include "shell/gtk/local_ca.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cstdio>

namespace hourglade::gtk {

std::optional<LoopbackOrigin> loopback_https_origin(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme)) return std::nullopt;
  std::string_view rest = origin.substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 host contains colons itself, so the brackets mark its end: "[::1]:8443" gives host
  // "::1" and port "8443".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // Compares the whole host, so "localhost.example" or a host with a path behind it is refused.
  if (host != "localhost" && host != "127.0.0.1" && host != "::1") return std::nullopt;
  LoopbackOrigin result{std::string(host), 443};
  if (!port.empty()) {
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), result.port);
    // The number must use up the whole text: "8443/x" stops early, and "70000" parses but is out
    // of range.
    if (error != std::errc() || end != port.data() + port.size() || result.port <= 0 ||
        result.port > 65535) {
      return std::nullopt;
    }
  }
  return result;
}

std::string local_ca_path() {
  gchar* path = g_build_filename(g_get_user_data_dir(), "hourglade-local", "ca.pem", nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

namespace {

constexpr int kAttempts = 120;         // about two minutes
constexpr guint kRetryMilliseconds = 1000;

// Owns one reference to the context and one to the database, both released when on_connected
// deletes the probe.
struct Probe {
  WebKitWebContext* context;
  GTlsDatabase* database;
  LoopbackOrigin origin;
  int attempts_left = kAttempts;
  ~Probe() {
    g_object_unref(context);
    g_object_unref(database);
  }
};

void attempt(Probe* probe);

void on_client_event(GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                     GIOStream* connection, gpointer data) {
  // Validate the service's certificate against the local CA only.
  if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING) {
    // Must happen before the handshake, which then fails for a certificate this database cannot
    // verify; that counts as a failed attempt.
    g_tls_connection_set_database(G_TLS_CONNECTION(connection),
                                  static_cast<Probe*>(data)->database);
  }
}

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
  // Drops the reference attempt() created; each retry makes a new client.
  g_object_unref(source);
  if (connection == nullptr) {
    g_clear_error(&error);
    // With 120 attempts, the 120th failure brings this to 0 and ends the probe after 119 pauses.
    if (--probe->attempts_left <= 0) {
      delete probe;
      return;
    }
    g_timeout_add(kRetryMilliseconds, [](gpointer p) -> gboolean {
      attempt(static_cast<Probe*>(p));
      return G_SOURCE_REMOVE;
    }, probe);
    return;
  }
  // The connection's TLS stream is the GTlsConnection wrapper around the socket.
  GTlsCertificate* certificate = nullptr;
  if (G_IS_TCP_WRAPPER_CONNECTION(connection)) {
    GIOStream* base = g_tcp_wrapper_connection_get_base_io_stream(
        G_TCP_WRAPPER_CONNECTION(connection));
    if (G_IS_TLS_CONNECTION(base)) {
      certificate = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(base));
    }
  }
  if (certificate != nullptr) {
    // The certificate is borrowed from the connection, so this comes before the connection is
    // released.
    webkit_web_context_allow_tls_certificate_for_host(probe->context, certificate,
                                                      probe->origin.host.c_str());
  }
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
  delete probe;
}

void attempt(Probe* probe) {
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_tls(client, TRUE);
  g_socket_client_set_timeout(client, 5);
  g_signal_connect(client, "event", G_CALLBACK(on_client_event), probe);
  g_socket_client_connect_to_host_async(client, probe->origin.host.c_str(),
                                        static_cast<guint16>(probe->origin.port), nullptr,
                                        on_connected, probe);
}

}  // namespace

void allow_local_ca_for_loopback(WebKitWebContext* context, std::string_view api_origin) {
  const auto origin = loopback_https_origin(api_origin);
  if (!origin) return;
  const std::string path = local_ca_path();
  if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return;
  GError* error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(path.c_str(), &error);
  if (database == nullptr) {
    std::fprintf(stderr, "local CA not usable: %s\n", error->message);
    g_error_free(error);
    return;
  }
  // Takes its own context reference and hands over the database; the origin is copied, so
  // api_origin may go away.
  attempt(new Probe{WEBKIT_WEB_CONTEXT(g_object_ref(context)), database, *origin});
}

}  // namespace hourglade::gtk
