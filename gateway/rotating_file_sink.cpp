#include "gateway/rotating_file_sink.hpp"

namespace vardel::gateway {

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
  file_.open(path_.string(), false);
}

std::filesystem::path RotatingFileSink::backup_path(std::size_t index) const {
  return std::filesystem::path(path_.string() + "." + std::to_string(index));
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::size_t size = 0;
  try {
    size = file_.size();
  } catch (const spdlog::spdlog_ex&) {
    // Closed by an earlier failed rotation: open it again (throws if it cannot).
    file_.open(path_.string(), false);
    size = file_.size();
  }
  if (size > 0 && size + formatted.size() > max_bytes_) {
    try {
      rotate();
    } catch (...) {
      // Keep logging into whatever file is there; the failure is not the
      // gateway's to report.
      file_.open(path_.string(), false);
    }
  }
  file_.write(formatted);
}

void RotatingFileSink::flush_() { file_.flush(); }

void RotatingFileSink::rotate() {
  file_.close();
  if (backups_ > 0) {
    for (std::size_t index = backups_; index >= 1; --index) {
      const auto source = index == 1 ? path_ : backup_path(index - 1);
      if (!std::filesystem::exists(source)) continue;
      const auto target = backup_path(index);
      std::filesystem::remove(target);
      std::filesystem::rename(source, target);
    }
  }
  file_.open(path_.string(), true);
}

}  // namespace vardel::gateway
