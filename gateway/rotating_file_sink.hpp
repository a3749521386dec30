#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace vardel::gateway {

// A log file rotated by its real size on disk: before a record that would make
// the file longer than `max_bytes` is written, the file becomes path + ".1",
// older backups move up by one, the one beyond `backups` is deleted, and a new
// file is started. The real size is read for every record, so bytes that other
// writers append to the same file count too. If the rotation fails, the record
// still goes to the current file.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t backups);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();
  std::filesystem::path backup_path(std::size_t index) const;

  std::filesystem::path path_;
  std::size_t max_bytes_;
  std::size_t backups_;
  spdlog::details::file_helper file_;
};

}  // namespace vardel::gateway
