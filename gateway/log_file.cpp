/*
 * Appends bytes to a file through the operating system's own calls, with one implementation for
 * Windows and one for POSIX behind the same AppendFile interface. Opening records the starting
 * size, writing loops until the bytes are taken or a call fails, and the object owns its handle
 * until that is closed or moved away. Standard error shares the same write loop and can be
 * compared with the file by identity.
 */
#include "gateway/log_file.hpp"

#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vardel::gateway {

#if defined(_WIN32)

namespace {

std::string last_error_text() {
  // Read first, since later Windows calls can overwrite the thread's last error.
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // If the system has no text for code 5, the answer is "error 5"; trailing line breaks of system
  // messages are trimmed below.
  std::string out = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

bool write_all_to(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // A successful write may take only part of the bytes; one that takes none counts as failure,
    // or the loop might never end.
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  if (!GetFileInformationByHandle(a, &first) || !GetFileInformationByHandle(b, &second)) return false;
  // Volume serial number and file index together identify a file, so two paths to it compare
  // equal.
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace

std::expected<AppendFile, std::string> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system place each write at the end, and
  // FILE_SHARE_DELETE lets others rename or delete the open file.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  AppendFile file;
  file.handle_ = handle;
  LARGE_INTEGER size{};
  // A failed size query does not fail the open; the size then stays 0.
  if (GetFileSizeEx(handle, &size)) file.size_at_open_ = static_cast<std::size_t>(size.QuadPart);
  return file;
}

bool AppendFile::write(std::string_view bytes) { return write_all_to(handle_, bytes); }

bool write_to_standard_error(std::string_view bytes) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  return error != nullptr && error != INVALID_HANDLE_VALUE && write_all_to(error, bytes);
}

bool AppendFile::receives_standard_error() const {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  return error != nullptr && error != INVALID_HANDLE_VALUE && same_file(handle_, error);
}

void AppendFile::close() {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), size_at_open_(other.size_at_open_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this test, self-assignment would close the file and lose the handle.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    size_at_open_ = other.size_at_open_;
  }
  return *this;
}

#else

std::expected<AppendFile, std::string> AppendFile::open(const std::filesystem::path& path) {
  // O_APPEND moves to the end as part of each write, and O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  AppendFile file;
  file.fd_ = fd;
  struct stat status {};
  if (::fstat(fd, &status) == 0) file.size_at_open_ = static_cast<std::size_t>(status.st_size);
  return file;
}

namespace {

bool write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool AppendFile::write(std::string_view bytes) { return write_all_to(fd_, bytes); }

bool write_to_standard_error(std::string_view bytes) { return write_all_to(STDERR_FILENO, bytes); }

bool AppendFile::receives_standard_error() const {
  struct stat mine {}, error {};
  if (::fstat(fd_, &mine) != 0 || ::fstat(STDERR_FILENO, &error) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  return mine.st_dev == error.st_dev && mine.st_ino == error.st_ino;
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The source is left with -1, so its destructor closes nothing.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_at_open_(other.size_at_open_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_at_open_ = other.size_at_open_;
  }
  return *this;
}

#endif

AppendFile::~AppendFile() { close(); }

}  // namespace vardel::gateway
