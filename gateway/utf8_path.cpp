/*
 * Converts between UTF-8 text and filesystem paths, through char8_t strings on Windows and byte
 * for byte elsewhere.
 */
#include "gateway/utf8_path.hpp"

namespace vardel::gateway {

std::expected<std::filesystem::path, std::string> path_from_utf8(std::string_view text) {
#if defined(_WIN32)
  try {
    // The char8_t string makes the library decode UTF-8; a plain std::string would be read in the
    // ANSI code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  } catch (const std::exception& e) {
    return std::unexpected("path is not valid UTF-8: " + std::string(e.what()));
  }
#else
  return std::filesystem::path(std::string(text));
#endif
}

std::string utf8_from_path(const std::filesystem::path& path) {
#if defined(_WIN32)
  try {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::exception&) {
    return "(a path that is not valid UTF-16)";
  }
#else
  return path.native();
#endif
}

}  // namespace vardel::gateway
