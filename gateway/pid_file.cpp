/*
 * Writes this process's id to a file and removes the file on destruction if it still holds the
 * same text. An engaged path_ marks the object that has the duty to remove; one without a path
 * does nothing at its end.
 */
#include "gateway/pid_file.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace vardel::gateway {

std::uint32_t current_process_id() {
#if defined(_WIN32)
  return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

std::expected<PidFile, std::string> PidFile::write(const std::filesystem::path& path) {
  std::string text = std::to_string(current_process_id());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string("cannot open the file"));
  out << text;
  // Closing flushes the buffered text, so a write error such as a full disk shows in the check
  // below.
  out.close();
  if (!out) return std::unexpected(std::string("cannot write the file"));
  return PidFile(path, std::move(text));
}

// Moving an optional leaves the source engaged, so exchange must empty it. Otherwise the temporary
// returned by write would delete the new file as soon as it was moved from.
PidFile::PidFile(PidFile&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)), text_(other.text_) {}

PidFile::~PidFile() {
  if (!path_) return;
  std::ifstream in(*path_, std::ios::binary);
  if (!in) return;
  const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  if (held != text_) return;
  std::error_code ignored;
  std::filesystem::remove(*path_, ignored);
}

}  // namespace vardel::gateway
