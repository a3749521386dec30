/*
 * Appends formatted records to a file and shifts it into numbered backups before a record would
 * pass the size limit. sink_it_ drives this: it reopens a missing file, compares the counted size,
 * calls rotate if needed and then writes. It and count_standard_error both run under the base
 * sink's mutex, which guards size_ and file_.
 */
#include "gateway/rotating_file_sink.hpp"

#include <stdexcept>

namespace vardel::gateway {

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
  auto file = AppendFile::open(path_);
  if (!file) throw std::runtime_error(file.error());
  file_ = std::move(*file);
  size_ = file_->size_at_open();
  receives_standard_error_ = file_->receives_standard_error();
}

// A failure changes no member, so after rotate has reset file_ it stays empty and the next record
// tries again.
bool RotatingFileSink::open() {
  auto file = AppendFile::open(path_);
  if (!file) return false;
  file_ = std::move(*file);
  size_ = file_->size_at_open();
  // After a rotation standard error still writes into the renamed file.
  receives_standard_error_ = file_->receives_standard_error();
  return true;
}

void RotatingFileSink::count_standard_error(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (receives_standard_error_) size_ += bytes;
}

std::filesystem::path RotatingFileSink::backup_path(std::size_t index) const {
  auto backup = path_;
  backup += "." + std::to_string(index);
  return backup;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // Closed by an earlier failed rotation: open it again.
  if (!file_ && !open()) return;
  // An empty file takes a record of any length, since rotating it would gain nothing. With
  // max_bytes_ at 100, a file of 90 bytes still takes a record of 10 but is rotated before one of
  // 11.
  if (size_ > 0 && size_ + formatted.size() > max_bytes_) {
    try {
      rotate();
    } catch (...) {
      // Keep logging into whatever file is there; the failure is not the
      // gateway's to report.
    }
    if (!file_ && !open()) return;
  }
  if (file_->write(std::string_view(formatted.data(), formatted.size()))) size_ += formatted.size();
}

void RotatingFileSink::rotate() {
  file_.reset();
  if (backups_ == 0) std::filesystem::remove(path_);
  // Runs from the oldest slot down, so that each target is free before a file moves into it. With
  // three backups, .2 becomes .3, .1 becomes .2, and the file itself becomes .1.
  for (std::size_t index = backups_; index >= 1; --index) {
    const auto source = index == 1 ? path_ : backup_path(index - 1);
    if (!std::filesystem::exists(source)) continue;
    const auto target = backup_path(index);
    std::filesystem::remove(target);
    std::filesystem::rename(source, target);
  }
  open();
}

}  // namespace vardel::gateway
