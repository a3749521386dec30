/*
 * Writes the process id and the listening ports to files that other programs can read at any
 * moment. Both writers go through replace_file_atomically, which fills a temporary file and
 * renames it over the target, and errors are returned as text.
 */
#include "tools/dev-helper/state_files.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/quiet_removal.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vardel::dev_helper {

std::uint32_t current_process_id() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(getpid());
#endif
}

std::string listen_state_text(std::uint16_t http_port, std::uint16_t socks_port) {
  // Doubled braces are literal ones in fmt: ports 8080 and 1080 give {"http_port": 8080,
  // "socks_port": 1080}.
  return fmt::format(R"({{"http_port": {}, "socks_port": {}}})", http_port, socks_port);
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         const std::string& text) {
  std::filesystem::path temporary = path;
  // Staying in the target's directory keeps the rename on one file system; the process id keeps
  // two processes from sharing a temporary file.
  temporary += fmt::format(".{}.tmp", current_process_id());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot create " + temporary.string());
    out << text;
    // Flushing brings out buffered write errors before the check.
    out.flush();
    if (!out) {
      out.close();
      common::remove_ignoring_failure(temporary);
      return std::unexpected("cannot write " + temporary.string());
    }
  }
  std::error_code error;
  // The stream's scope has ended, so the file is closed before it is renamed.
  std::filesystem::rename(temporary, path, error);
  if (error) {
    common::remove_ignoring_failure(temporary);
    return std::unexpected("cannot replace " + path.string() + ": " + error.message());
  }
  return {};
}

std::expected<void, std::string> write_pid_file(const std::filesystem::path& path, std::uint32_t pid) {
  return replace_file_atomically(path, std::to_string(pid));
}

std::expected<void, std::string> write_listen_state(const std::filesystem::path& path,
                                                    std::uint16_t http_port, std::uint16_t socks_port) {
  return replace_file_atomically(path, listen_state_text(http_port, socks_port));
}

}  // namespace vardel::dev_helper
