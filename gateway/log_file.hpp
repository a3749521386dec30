#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vardel::gateway {

// A file opened for appending by its full name (on Windows by its UTF-16 name),
// created when missing. Every write goes to the end of the file, also when other
// handles append to it as well.
class AppendFile {
 public:
  static std::expected<AppendFile, std::string> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();

  // The file's size when it was opened.
  std::size_t size_at_open() const { return size_at_open_; }
  // Writes every byte; false when the file took fewer.
  bool write(std::string_view bytes);
  // True when the process's standard error goes into this same file.
  bool receives_standard_error() const;

 private:
  AppendFile() = default;
  void close();
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::size_t size_at_open_ = 0;
};

// Writes every byte to the process's standard error as they are (no line-end
// translation); false when it took fewer.
bool write_to_standard_error(std::string_view bytes);

}  // namespace vardel::gateway
