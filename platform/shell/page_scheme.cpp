// The built-in pages under karvo://localhost/, served from the page set
// compiled into the program.
#include "config/settings.h"
#include "platform/shell/internal.h"

namespace karvo::shell {

void finish_scheme_request(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                           const char* mime_type, const ResponseHeaders& extra_headers) {
  // The length is read before the body is moved from.
  const auto length = static_cast<gint64>(body.size());
  // The body moves to the heap so its bytes stay put; the stream gets a no-op free because the
  // object data set below owns the text.
  auto* owned = new std::string(std::move(body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(owned->data(), static_cast<gssize>(owned->size()), [](gpointer) {});
  // The stream frees the text once WebKit has read it.
  g_object_set_data_full(G_OBJECT(stream), "karvo-body", owned,
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers are appended, so a repeated name sends each of its values.
  for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* host = nullptr;
  // An address that fails to parse leaves no host and an empty path, and so ends in a 404.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri) host = g_uri_get_host(uri);
  // Only the host localhost is served; any other host of the scheme gets a 404 without a page
  // lookup.
  const bool ours = host && std::string_view(host) == "localhost";
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  if (path.empty() || path == "/") path = "/index.html";

  const auto page = ours ? config::serve_page(the_shell().context, path) : std::nullopt;
  if (!page) {
    finish_scheme_request(request, 404, "Not Found", "", "text/plain", {});
    return;
  }
  ResponseHeaders headers;
  // The page's own policy, when it has one, travels as a response header.
  if (page->content_security_policy)
    headers.emplace_back("Content-Security-Policy", *page->content_security_policy);
  finish_scheme_request(request, 200, "OK", std::move(page->body), page->mime_type.c_str(), headers);
}

}  // namespace

// Besides installing the handler, the scheme is registered as secure and as CORS-enabled, so
// WebKit treats it like https for mixed content and lets fetch make CORS requests to it.
void register_secure_scheme(WebKitWebContext* context, std::string_view scheme,
                            WebKitURISchemeRequestCallback handler) {
  const std::string name(scheme);
  webkit_web_context_register_uri_scheme(context, name.c_str(), handler, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

void register_page_scheme(WebKitWebContext* context) {
  register_secure_scheme(context, config::page_scheme, serve);
}

}  // namespace karvo::shell
