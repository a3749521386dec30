#pragma once
// The page's files, embedded into the executable at build time: zlib-compressed where
// the build has zlib, else as they are.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vardel::shell::page {

struct EmbeddedAsset {
  std::string_view path;  // relative to the page's root, '/'-separated: "assets/index.js"
  std::string_view mime;
  std::span<const unsigned char> data;  // a zlib stream when deflated, else the file's bytes
  std::size_t size;                     // the file's size
  bool deflated = true;
};

// The table generated from the built page (embedded_page.cpp, written by vardel-embed-assets
// or embed_page_stored.cmake).
std::span<const EmbeddedAsset> embedded_page();

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The file's original bytes.
std::expected<std::string, std::string> inflate_asset(const EmbeddedAsset& asset);

}  // namespace vardel::shell::page
