/*
 * Edits a KConfig file under a lock file of the kind Qt's QLockFile uses, so that programs which
 * honour that lock do not overwrite each other's changes. An edit takes the lock, follows a
 * symlink to the real file, reads it, passes the text to the caller's function and swaps in the
 * result by a rename. The lock covers the whole way from read to rename, and is given up when its
 * holder object goes out of scope.
 */
#include "platform/linux/kconfig_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "common/integer.hpp"
#include "common/quiet_removal.hpp"
#include "platform/linux/descriptor.hpp"

namespace vardel::platform::kconfig {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Qt takes a lock file whose holder cannot be told for abandoned after this long.
constexpr auto kStaleLockAge = std::chrono::seconds(30);
// The pause between two attempts in lock.
constexpr auto kLockRetry = std::chrono::milliseconds(20);

std::string errno_text(int error) { return std::generic_category().message(error); }

std::expected<std::string, std::string> read_all(int fd) {
  std::string text;
  char buffer[8192];
  while (true) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    // Only a read of 0 bytes ends the file; a short read just adds its part.
    if (got == 0) return text;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_text(errno));
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, or the loop could spin without progress.
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::string host_name() {
  // Zeroed and one byte longer than the size passed, so a cut-off name still ends in a null.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string own_program_name() {
  std::error_code error;
  auto exe = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string("vardel") : exe.filename().string();
}

// The lock file, held while this object lives.
class HeldLock {
 public:
  HeldLock(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // The body runs before fd_ is closed, so the flock is still held while the file is removed.
  ~HeldLock() { common::remove_ignoring_failure(path_); }

 private:
  fs::path path_;
  Descriptor fd_;
};

// Creates the lock file as QLockFile does; nothing when another holds it.
std::expected<std::unique_ptr<HeldLock>, std::string> try_lock(const fs::path& path) {
  // O_EXCL makes the creation itself the test: of several programs trying at once, one gets the
  // file and the others get EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return std::unique_ptr<HeldLock>();
  if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + errno_text(errno));
  auto lock = std::make_unique<HeldLock>(path, fd);
  // Qt removes a lock file only once it can lock it itself, so this one stays ours.
  ::flock(fd, LOCK_EX | LOCK_NB);
  const std::string holder = std::to_string(::getpid()) + "\n" + own_program_name() + "\n" + host_name() + "\n";
  // On failure the error text is built first, then the lock object goes and removes the file.
  if (!write_all(fd, holder)) return std::unexpected("cannot write " + path.string() + ": " + errno_text(errno));
  return lock;
}

// Whether the lock was left behind: its process on this host is gone, or it is old.
bool abandoned(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  auto text = read_all(fd.get());
  if (text) {
    const auto first = text->find('\n');
    const auto second = first == std::string::npos ? first : text->find('\n', first + 1);
    const auto third = second == std::string::npos ? second : text->find('\n', second + 1);
    // "1234\ntool\nmybox\n" has line feeds at 4, 9 and 15, so the host is the 5 characters from
    // 10, "mybox". With fewer than three line feeds it is empty.
    const std::string host = third == std::string::npos ? "" : text->substr(second + 1, third - second - 1);
    const long pid = common::parse_integer<long>(std::string_view(*text).substr(0, first)).value_or(0);
    // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM means it
    // runs under another user. A pid from another host says nothing here, so that case is left to
    // the age below.
    if (pid > 0 && (host.empty() || host == host_name()) && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
        errno == ESRCH) {
      return true;
    }
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return false;
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
  return age > kStaleLockAge;
}

// Removes an abandoned lock, unless someone holds it after all.
bool remove_abandoned(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  // A holder that keeps a flock, as try_lock does, makes this one fail at once, so even a lock
  // past the age limit stays while its holder lives.
  return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0;
}

std::expected<std::unique_ptr<HeldLock>, std::string> lock(const fs::path& path, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (true) {
    auto held = try_lock(path);
    // Returns both a real error and a lock obtained; an empty pointer means another holder, and
    // the loop goes on.
    if (!held || *held) return held;
    // Removal does not grant the lock: the next try_lock competes with everyone else for it.
    if (abandoned(path) && remove_abandoned(path)) continue;
    if (Clock::now() >= deadline) return std::unexpected(path.string() + " is held by another program");
    std::this_thread::sleep_for(kLockRetry);
  }
}

// Writes the text beside the file, with the file's permissions, and renames it over the file.
std::expected<void, std::string> replace(const fs::path& path, std::string_view text) {
  // In the same directory, since rename works only within one file system. Readers then see either
  // the old file or the whole new one.
  std::string pattern = path.string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("cannot create a file beside " + path.string() + ": " + errno_text(errno));
  const fs::path temporary(name.data());
  struct stat info {};
  // mkostemp creates the file with mode 0600, which would stay without this copy of the old mode.
  // If stat fails there is no mode to copy and 0600 remains.
  bool done = ::stat(path.c_str(), &info) != 0 || ::fchmod(fd.get(), info.st_mode & 07777) == 0;
  // Synced before the rename, so that a crash does not leave the name on a file whose data never
  // reached the disk.
  done = done && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  // Saved here because closing the descriptor may change errno.
  const int write_error = errno;
  fd.reset();
  if (done && ::rename(temporary.c_str(), path.c_str()) == 0) return {};
  const int error = done ? errno : write_error;
  common::remove_ignoring_failure(temporary);
  return std::unexpected("cannot write " + path.string() + ": " + errno_text(error));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file is an answer, not an error: the caller gets an empty optional, whereas an empty
  // file gives an empty string.
  if (fd.get() < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  auto text = read_all(fd.get());
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> edit_file(const fs::path& path,
                                           const std::function<std::string(std::string_view)>& edit,
                                           std::chrono::milliseconds patience) {
  // The lock is named after the path as given, not after a symlink's target.
  auto held = lock(fs::path(path.string() + ".lock"), patience);
  if (!held) return std::unexpected(held.error());
  std::error_code error;
  // Renaming over the symlink would replace the link itself, so the file it leads to is edited
  // instead.
  const fs::path target = fs::is_symlink(path, error) ? fs::canonical(path, error) : path;
  if (error) return std::unexpected("cannot follow " + path.string() + ": " + error.message());
  auto text = read_file(target);
  if (!text) return std::unexpected("cannot read " + target.string() + ": " + text.error());
  const std::string before = text->value_or(std::string());
  const std::string after = edit(before);
  // An unchanged text is not written, which leaves the existing file untouched.
  if (*text && after == before) return {};
  return replace(target, after);
}

}  // namespace vardel::platform::kconfig
