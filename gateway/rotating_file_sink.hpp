#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>

#include <spdlog/sinks/base_sink.h>

#include "gateway/log_file.hpp"

namespace vardel::gateway {

// A log file rotated by size: before a record that would make the file longer
// than `max_bytes` is written, the file becomes path + ".1", older backups move
// up by one, the one beyond `backups` is deleted, and a new file is started. If
// the rotation fails, the record still goes to the current file.
//
// The size is read from the file when it is opened and then counted, not asked
// of the file system for every record. What the process's standard error adds to
// the same file (desktop-shell sends it there) is counted through
// count_standard_error; no other writer is expected.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Throws when the file cannot be opened.
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t backups);

  // Bytes just written to standard error; they count when it goes into this file.
  void count_standard_error(std::size_t bytes);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  bool open();
  void rotate();
  std::filesystem::path backup_path(std::size_t index) const;

  std::filesystem::path path_;
  std::size_t max_bytes_;
  std::size_t backups_;
  std::optional<AppendFile> file_;
  std::size_t size_ = 0;
  bool receives_standard_error_ = false;
};

}  // namespace vardel::gateway
