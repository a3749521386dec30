#pragma once
// An advisory lock on a whole file: flock on Linux, LockFileEx on Windows. The lock
// belongs to this process alone (its children never inherit it) and lasts until the
// object goes, or until the process ends, however it ends.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vardel::platform {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend struct FileLockAccess;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  std::intptr_t handle_;  // the descriptor (Linux) or HANDLE (Windows) that holds the lock
};

struct FileLockRefusal {
  // True when another holder has the lock; false when the file could not be opened or
  // locked at all (then `cause` says why).
  bool held_elsewhere = false;
  std::string cause;
};

// Opens the file (creating it, private to the user) and takes its lock without
// waiting. Another open of the same file, in this process or another, is refused
// while the lock is held.
std::expected<FileLock, FileLockRefusal> try_lock_file(const std::filesystem::path& path);

// The same, but a lock held elsewhere is waited for, at most `limit` long: taken as
// soon as its holder lets go (Linux: at the holder's close of the file, seen through
// inotify), refused as held elsewhere when the limit passes first.
std::expected<FileLock, FileLockRefusal> lock_file_within(const std::filesystem::path& path,
                                                          std::chrono::milliseconds limit);

}  // namespace vardel::platform
