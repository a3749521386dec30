/*
 * Answers the web view's requests for the page's scheme out of the embedded asset table.
 * Registration gives WebKit a heap-held PageFiles, which comes back to `serve` as user data with
 * each request. `serve` turns the URI into a table path, inflates the entry and finishes the
 * request with a response. The failures it checks for finish through `refuse` and return at once,
 * so a request is finished exactly once.
 */
#include "shell/gtk/scheme_handler.hpp"

#include <memory>
#include <string>

#include "platform/linux/glib_handle.hpp"
#include "shell/gtk/app_origin.hpp"

namespace vardel::shell::gtk {

namespace glib = platform::glib;

namespace {

// Gives the span a stable address for the callback's data pointer; the assets themselves are not
// copied.
struct PageFiles {
  std::span<const page::EmbeddedAsset> assets;
};

void refuse(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  glib::ErrorPtr error{g_error_new_literal(G_IO_ERROR, code, message.c_str())};
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Text types name their encoding, so "text/html" becomes "text/html; charset=utf-8" while
// "image/png" passes unchanged.
std::string content_type_header(const std::string& mime) {
  const bool text = mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml" ||
                    mime == "application/manifest+json";
  return text ? mime + "; charset=utf-8" : mime;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& files = *static_cast<const PageFiles*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request that reports no method is treated as a GET.
  if (method != nullptr && g_strcmp0(method, "GET") != 0) {
    refuse(request, G_IO_ERROR_NOT_SUPPORTED, "only GET is served: " + uri);
    return;
  }
  const auto path = page_file_for(uri);
  // A URI that maps to no file and a file that is not in the table both end as null and share one
  // answer.
  const page::EmbeddedAsset* asset = path ? page::find_asset(files.assets, *path) : nullptr;
  if (asset == nullptr) {
    refuse(request, G_IO_ERROR_NOT_FOUND, "not found: " + uri);
    return;
  }
  auto bytes = page::inflate_asset(*asset);
  if (!bytes) {
    refuse(request, G_IO_ERROR_FAILED, bytes.error());
    return;
  }
  // The body borrows this string's buffer instead of copying it. The stream can be read after this
  // function returns, so the string lives on the heap until the last reference to the bytes is
  // dropped.
  auto* owned = new std::string(std::move(*bytes));
  glib::BytesPtr body{g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                 [](gpointer text) { delete static_cast<std::string*>(text); }, owned)};
  auto stream = glib::adopt_object(g_memory_input_stream_new_from_bytes(body.get()));
  auto response =
      glib::adopt_object(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  const std::string mime{asset->mime};
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  // The headers replace the response's own, so the content type goes in them too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type_header(mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string{page::kPageContentSecurityPolicy}.c_str());
  // Makes the declared type binding: a script or style sheet listed with the wrong type will not
  // load.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The scheme is registered as CORS-enabled, so module scripts, which are fetched in CORS mode,
  // need this header to match the page's origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string{kPageOrigin}.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::span<const page::EmbeddedAsset> assets) {
  const std::string scheme{kPageScheme};
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, new PageFiles{assets},
                                         [](gpointer files) { delete static_cast<PageFiles*>(files); });
}

}  // namespace vardel::shell::gtk
