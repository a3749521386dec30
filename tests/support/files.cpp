/*
 * Reads and writes whole files as raw bytes for the tests, and turns paths into the spelling of
 * the platform.
 */
#include "tests/support/files.hpp"

#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vardel::test_support {

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings as stored, so tests can compare exact bytes on Windows too.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::size_t count_in_file(const std::filesystem::path& path, std::string_view needle) {
  std::string text = read_file(path);
  std::size_t count = 0;
  // An empty needle matches everywhere without moving on, so the loop below would not end.
  if (needle.empty()) return 0;
  // Goes on behind each match, so overlaps are not counted: "aa" occurs twice in "aaaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::string native(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  copy.make_preferred();
  return copy.string();
}

std::filesystem::path native_build_path(const std::string& linux_path) {
#if defined(_WIN32)
  // "/build/x" becomes "Z:\build\x".
  std::string windows = "Z:" + linux_path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return std::filesystem::path(windows);
#else
  return std::filesystem::path(linux_path);
#endif
}

#if defined(_WIN32)
// Reads until ReadFile fails or gives nothing, which for a pipe happens once its write ends are
// closed.
std::string read_to_end(void* handle) {
  std::string text;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
  return text;
}
#endif

}  // namespace vardel::test_support
