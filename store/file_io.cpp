/*
 * Reads whole files, and saves them by writing a temporary sibling, flushing it and renaming it
 * over the target. The two platform branches supply the same pair of steps, write_new_file and
 * replace_file, so write_file_atomically is one sequence for both. The sibling's name carries the
 * writer's process id, which temporary_file_writer reads back when a later save looks for
 * leftovers. The name format is therefore shared by temporary_sibling and temporary_file_writer,
 * and both must change together.
 */
#include "store/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <system_error>

#include "common/integer.hpp"
#include "common/quiet_removal.hpp"
#include "platform/environment.hpp"
#include "platform/processes.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vardel::store {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// Tells apart the saves of one process; atomic, so that two threads never draw the same number
// before it wraps.
std::atomic<unsigned> temp_counter{0};

std::uint32_t current_process_id() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(getpid());
#endif
}

fs::path temporary_sibling(const fs::path& path) {
  // The first save of "a.json" in process 4120 writes to "a.json.4120.0.tmp". It lies in the
  // target's own folder so that the rename stays within one volume.
  auto name = path.filename().string() + fmt::format(".{}.{}.tmp", current_process_id(), temp_counter.fetch_add(1));
  return path.parent_path() / fs::path(name);
}

#ifdef _WIN32
std::string windows_error_text(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view content) {
  // CREATE_NEW refuses a name that exists, and the share mode 0 keeps others from opening the file
  // while it is written.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(windows_error_text(GetLastError()));
  std::size_t done = 0;
  DWORD error = 0;
  while (done < content.size() && error == 0) {
    DWORD written = 0;
    // WriteFile counts in a DWORD, so larger content goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes three calls.
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr)) error = GetLastError();
    done += written;
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on
  // incomplete data.
  if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  CloseHandle(file);
  if (error != 0) return std::unexpected(windows_error_text(error));
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(windows_error_text(GetLastError()));
  }
  return {};
}
#else
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  int error = 0;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0) {
      // A signal interrupted the call before it wrote anything, so the same piece is tried again.
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closing can still report a write error; an earlier error is kept because it is nearer the
  // cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(errno_text(error));
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}
#endif

}  // namespace

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rbe");
#endif
  if (file == nullptr) return std::unexpected(errno_text(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    std::size_t count = std::fread(buffer, 1, sizeof buffer, file);
    content.append(buffer, count);
    // A short count means the end or an error, which ferror tells apart below. A file of exactly
    // 65536 bytes needs a second read, which returns 0.
    if (count < sizeof buffer) break;
  }
  // Taken before fclose, which may change errno.
  int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) return std::unexpected(errno_text(error));
  return content;
}

std::optional<std::uint32_t> temporary_file_writer(std::string_view file_name, std::string_view target_file_name) {
  if (!file_name.starts_with(target_file_name)) return std::nullopt;
  file_name.remove_prefix(target_file_name.size());
  if (!file_name.starts_with('.') || !file_name.ends_with(".tmp")) return std::nullopt;
  // Five characters go: the leading dot and ".tmp", so ".4120.7.tmp" gives "4120.7". For a bare
  // ".tmp" the length wraps round, substr cuts it to "tmp", and the missing dot refuses it below.
  file_name = file_name.substr(1, file_name.size() - 5);  // "PID.N"
  auto dot = file_name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto digits_only = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::string_view pid = file_name.substr(0, dot);
  // The part after the first dot must be digits too, which refuses "4120.7.1". Ten digits are
  // enough for the largest 32-bit id, 4294967295.
  if (!digits_only(pid) || !digits_only(file_name.substr(dot + 1)) || pid.size() > 10) return std::nullopt;
  auto value = common::parse_integer<std::uint32_t>(pid);
  if (!value || *value == 0) return std::nullopt;
  return *value;
}

namespace {

// Temporary files of `path` whose writer ended before it could rename them: a
// process killed mid-save. A running writer's file (another instance saving the
// same file right now, or this process) is left alone.
void remove_abandoned_temporaries(const fs::path& path) {
  // Display forms: a name that is not valid Unicode cannot match and must not throw.
  const std::string target = platform::display_path(path.filename());
  const std::uint32_t self = current_process_id();
  std::error_code error;
  fs::directory_iterator entries(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error);
  for (fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
    auto writer = temporary_file_writer(platform::display_path(entries->path().filename()), target);
    // Our own id is skipped as well, since another thread may be in the middle of a save.
    if (!writer || *writer == self || platform::process_running(*writer)) continue;
    common::remove_ignoring_failure(entries->path());
  }
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view content) {
  fs::path temporary = temporary_sibling(path);
  auto written = write_new_file(temporary, content);
  if (written) written = replace_file(temporary, path);
  if (!written) {
    common::remove_ignoring_failure(temporary);
    return written;
  }
  // Reached only after the rename; what the cleanup meets does not change the result of the save.
  remove_abandoned_temporaries(path);
  return written;
}

std::expected<void, std::string> create_private_directories(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return {};
  // Parents come first, by recursion. It stops at a directory that exists, at a path without a
  // parent, or at a root, which is its own parent.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_private_directories(path.parent_path()); !parent) return parent;
  }
  bool created = fs::create_directory(path, error);
  if (error) return std::unexpected(error.message());
  if (!created) {
    if (fs::is_directory(path, error)) return {};  // made by someone else meanwhile
    return std::unexpected(std::make_error_code(std::errc::file_exists).message());
  }
#ifndef _WIN32
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
#endif
  return {};
}

}  // namespace vardel::store
