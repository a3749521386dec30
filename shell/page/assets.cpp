/*
 * Finds embedded page files by exact path and returns their bytes, inflating those stored
 * deflated. Builds without VARDEL_PAGE_DEFLATED still return plain files but answer a deflated one
 * with an error.
 */
#include "shell/page/assets.hpp"

#ifdef VARDEL_PAGE_DEFLATED
#include <zlib.h>
#endif

namespace vardel::shell::page {

// The result points into the caller's table and lives only as long as it does; null when no path
// matches.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::expected<std::string, std::string> inflate_asset(const EmbeddedAsset& asset) {
  if (!asset.deflated) return std::string(reinterpret_cast<const char*>(asset.data.data()), asset.data.size());
#ifdef VARDEL_PAGE_DEFLATED
  std::string bytes(asset.size, '\0');
  auto length = static_cast<uLongf>(bytes.size());
  const int status = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length, asset.data.data(),
                                static_cast<uLong>(asset.data.size()));
  // uncompress sets `length` to the bytes written, so data shorter than the recorded size fails
  // here even with Z_OK.
  if (status != Z_OK || length != asset.size) {
    return std::unexpected("failed to inflate embedded " + std::string{asset.path} + ": zlib status " +
                           std::to_string(status));
  }
  return bytes;
#else
  return std::unexpected("failed to inflate embedded " + std::string{asset.path} + ": this build has no zlib");
#endif
}

}  // namespace vardel::shell::page
