#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vardel::gateway {

std::uint32_t current_process_id();

// The gateway's pid file: this process's id in decimal, written at start and removed
// when the gateway ends by itself (a failed start, an interrupt). A killed gateway
// leaves it behind, which is how desktop-shell's next run finds a gateway that
// outlived the run that started it.
class PidFile {
 public:
  // Writes (or replaces) the file; the cause when it cannot be written.
  static std::expected<PidFile, std::string> write(const std::filesystem::path& path);

  PidFile(PidFile&& other) noexcept;
  PidFile& operator=(PidFile&&) = delete;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  // Removes the file, unless it no longer holds this process's id (another gateway of
  // the same share wrote it since).
  ~PidFile();

 private:
  PidFile(std::filesystem::path path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}

  std::optional<std::filesystem::path> path_;
  std::string text_;
};

}  // namespace vardel::gateway
