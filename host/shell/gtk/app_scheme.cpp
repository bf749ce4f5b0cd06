// The app's own scheme: the page's assets from the embedded table, the document with its
// Content-Security-Policy.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/gtk/shell_impl.h"

namespace hourglade::gtk {

void GtkShell::Impl::register_app_scheme() {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_app_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkShell::Impl::on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Impl*>(data)->serve(request);
}

void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  // The request's path exactly as sent (still percent-encoded): only an exact key of the
  // table names an asset; anything else answers the document. The query takes no part.
  std::string path = "/";
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED,
                          nullptr);
  if (uri != nullptr) {
    path = g_uri_get_path(uri);
    g_uri_unref(uri);
  }
  const auto asset = options.assets != nullptr
                         ? lookup_asset(*options.assets, path)
                         : Result<Asset>(std::unexpected(Error("no page assets")));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
  if (asset->key == kDocumentKey) {
    const std::string policy =
        csp_with_script_hash(options.config.csp, options.assets->document_script_hash);
    soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  // WebKit takes the document's MIME type from here, not from the header above.
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace hourglade::gtk
