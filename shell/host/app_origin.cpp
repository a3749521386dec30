/*
 * Accepts a URI only if its scheme, host, port and user info pass one shared check, so a URI that
 * is not the page's never yields a file name.
 */
#include "shell/host/app_origin.hpp"

#include <glib.h>

#include <memory>

namespace vardel::shell::host {

namespace {

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

UriPtr parse_page_uri(std::string_view text) {
  const std::string owned{text};
  UriPtr uri{g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, nullptr)};
  if (!uri) return nullptr;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (scheme == nullptr || g_ascii_strcasecmp(scheme, std::string{kPageScheme}.c_str()) != 0) return nullptr;
  if (host == nullptr || g_ascii_strcasecmp(host, std::string{kPageHost}.c_str()) != 0) return nullptr;
  // GLib reports -1 when the URI names no port, so an explicit port is refused whatever its
  // number.
  if (g_uri_get_port(uri.get()) != -1 || g_uri_get_userinfo(uri.get()) != nullptr) return nullptr;
  return uri;
}

}  // namespace

bool is_page_uri(std::string_view uri) { return parse_page_uri(uri) != nullptr; }

std::optional<std::string> page_file_for(std::string_view text) {
  const auto uri = parse_page_uri(text);
  if (!uri) return std::nullopt;
  // The parsed path is percent-decoded and carries no query or fragment: "/" ends as "index.html"
  // and "//docs/?x=1" as "docs/index.html".
  std::string path = g_uri_get_path(uri.get());
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty() || path.back() == '/') path += "index.html";
  return path;
}

}  // namespace vardel::shell::host
