/*
 * Finds a file's content type by taking what follows the last dot of its name, in lowercase, and
 * looking it up in a fixed table.
 */
#include "shell/page/mime_types.hpp"

#include <array>
#include <string>
#include <utility>

#include "common/ascii_case.hpp"

namespace vardel::shell::page {

namespace {

// Keys must be lowercase, as the extension is lowered before the comparison. Keep the count equal
// to the rows: a larger one adds empty pairs, and a name that ends in a dot would then match an
// empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
}};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  // "assets/app.min.JS" gives the name "app.min.JS" and the extension "js".
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string extension = common::ascii_lowercase(name.substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace vardel::shell::page
