/*
 * Looks assets up by exact path in a linear scan and inflates their zlib data into a buffer of the
 * size the table records.
 */
#include "shell/host/assets.hpp"

#include <zlib.h>

namespace vardel::shell::host {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::expected<std::string, std::string> inflate_asset(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  auto length = static_cast<uLongf>(bytes.size());
  const int status = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length, asset.compressed.data(),
                                static_cast<uLong>(asset.compressed.size()));
  // Data longer than the recorded size fails with a zlib status; shorter data still gives Z_OK,
  // and only the length written back reveals it.
  if (status != Z_OK || length != asset.size) {
    return std::unexpected("failed to inflate embedded " + std::string{asset.path} + ": zlib status " +
                           std::to_string(status));
  }
  return bytes;
}

}  // namespace vardel::shell::host
