#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/linux/descriptor.hpp"

namespace vardel::platform {

struct FileLockAccess {
  static FileLock make(int fd) { return FileLock(fd); }
};

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the only descriptor of the open file lets go of the lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

namespace {

std::expected<Descriptor, FileLockRefusal> open_lock_file(const std::filesystem::path& path) {
  // Close-on-exec: a sidecar started later must not keep the lock after this process ends.
  Descriptor file{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600)};
  if (file.get() < 0) return std::unexpected(FileLockRefusal{false, std::system_category().message(errno)});
  return file;
}

// Takes the lock of the open file without waiting; the file stays open either way.
std::expected<void, FileLockRefusal> take_lock(const Descriptor& file) {
  int result = 0;
  do {
    result = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {};
  const int error = errno;
  return std::unexpected(FileLockRefusal{error == EWOULDBLOCK, std::system_category().message(error)});
}

// Waits until the file is closed by anyone (every holder lets go of its lock by closing
// it), or until the deadline; false at the deadline.
bool wait_for_a_close(const Descriptor& closes, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd ready{closes.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return errno == EINTR;
  alignas(inotify_event) char events[4096];
  while (::read(closes.get(), events, sizeof events) > 0) {
  }
  return true;
}

}  // namespace

std::expected<FileLock, FileLockRefusal> try_lock_file(const std::filesystem::path& path) {
  auto file = open_lock_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto taken = take_lock(*file); !taken) return std::unexpected(taken.error());
  return FileLockAccess::make(file->release());
}

std::expected<FileLock, FileLockRefusal> lock_file_within(const std::filesystem::path& path,
                                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto file = open_lock_file(path);
  if (!file) return std::unexpected(file.error());
  // Watched before the first try, so that a close between a try and the wait is not
  // missed. The file stays open here throughout: only other processes' closes wake it.
  Descriptor closes{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
  const bool watched =
      closes.get() >= 0 && ::inotify_add_watch(closes.get(), path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0;
  for (;;) {
    auto taken = take_lock(*file);
    if (taken) return FileLockAccess::make(file->release());
    if (!taken.error().held_elsewhere || !watched || !wait_for_a_close(closes, deadline)) {
      return std::unexpected(taken.error());
    }
  }
}

}  // namespace vardel::platform
