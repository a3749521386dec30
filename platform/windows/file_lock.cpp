/*
 * Holds an exclusive lock on a file for as long as a FileLock lives. try_lock_file makes one
 * attempt and lock_file_within repeats it until a deadline; the resulting object owns the open
 * handle, and release gives up both lock and handle.
 */
#include "platform/file_lock.hpp"

#include <windows.h>

#include <thread>
#include <utility>

#include "platform/windows/text.hpp"

namespace vardel::platform {

namespace {

// Cannot clash with a failed open, which CreateFileW reports as INVALID_HANDLE_VALUE.
constexpr std::intptr_t kNoHandle = 0;

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

struct FileLockAccess {
  static FileLock make(HANDLE handle) { return FileLock(reinterpret_cast<std::intptr_t>(handle)); }
};

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ == kNoHandle) return;
  OVERLAPPED whole{};
  // Unlocked explicitly, over the same range that was locked, because Windows does not promise how
  // soon closing the handle alone frees it.
  UnlockFileEx(as_handle(handle_), 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(as_handle(handle_));
  handle_ = kNoHandle;
}

std::expected<FileLock, FileLockRefusal> try_lock_file(const std::filesystem::path& path) {
  // Not inheritable (no security attributes): children never hold the lock.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Not marked as held elsewhere, so lock_file_within gives up at once instead of retrying.
    return std::unexpected(FileLockRefusal{false, windows::error_message(GetLastError())});
  }
  OVERLAPPED whole{};
  // The open shares all access, so a rival holder shows up here, not as a failed open. The range
  // covers the largest possible file, and an empty one can be locked too.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    // Read before CloseHandle, which could replace it.
    const DWORD error = GetLastError();
    CloseHandle(file);
    return std::unexpected(FileLockRefusal{error == ERROR_LOCK_VIOLATION, windows::error_message(error)});
  }
  return FileLockAccess::make(file);
}

std::expected<FileLock, FileLockRefusal> lock_file_within(const std::filesystem::path& path,
                                                          std::chrono::milliseconds limit) {
  // Windows tells no one when a lock is let go: the lock is tried again every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lock = try_lock_file(path);
    // The deadline is checked after the attempt, so a limit of 0 still tries once. With 120 ms,
    // tries fall at about 0, 50, 100 and 150 ms, and the last refusal is returned.
    if (lock || !lock.error().held_elsewhere || std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vardel::platform
