/*
 * Turns a sidecar's JSON into text first and only then hands it to the atomic writer, so a failed
 * build leaves the file untouched.
 */
#include "runtime/sidecar/config_file.hpp"

#include <exception>

#include "store/file_io.hpp"

namespace vardel::runtime {

std::expected<void, std::string> write_config_file(const std::filesystem::path& path, std::string_view name,
                                                   const std::function<nlohmann::json()>& build) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8, so it belongs inside the try.
    text = build().dump(2);
  } catch (const std::exception& error) {
    return std::unexpected("failed to serialize " + std::string(name) + " config: " + error.what());
  }
  if (auto written = store::write_file_atomically(path, text); !written) {
    return std::unexpected("failed to write " + std::string(name) + " config: " + written.error());
  }
  return {};
}

}  // namespace vardel::runtime
