/*
 * Decides whether a URI belongs to the page's origin and which embedded file it names. Both public
 * functions rest on the same parse, so they cannot disagree about the origin.
 */
#include "shell/gtk/app_origin.hpp"

#include <glib.h>

#include "common/ascii_case.hpp"
#include "platform/linux/glib_handle.hpp"

namespace vardel::shell::gtk {

namespace {

using UriPtr = platform::glib::Handle<GUri, g_uri_unref>;

UriPtr parse_page_uri(std::string_view text) {
  // A string_view need not end in a null byte, which g_uri_parse relies on.
  const std::string owned{text};
  UriPtr uri{g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, nullptr)};
  if (!uri) return nullptr;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (scheme == nullptr || !common::equals_ignoring_ascii_case(scheme, kPageScheme)) return nullptr;
  if (host == nullptr || !common::equals_ignoring_ascii_case(host, kPageHost)) return nullptr;
  if (g_uri_get_port(uri.get()) != -1 || g_uri_get_userinfo(uri.get()) != nullptr) return nullptr;
  return uri;
}

}  // namespace

bool is_page_uri(std::string_view uri) { return parse_page_uri(uri) != nullptr; }

std::optional<std::string> page_file_for(std::string_view text) {
  const auto uri = parse_page_uri(text);
  if (!uri) return std::nullopt;
  std::string path = g_uri_get_path(uri.get());
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty() || path.back() == '/') path += "index.html";
  return path;
}

}  // namespace vardel::shell::gtk
