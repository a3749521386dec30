/*
 * Replaces a file's contents with a text that only the file's owner may read or write. The mode is
 * narrowed after the opening and before the first byte is written, so the new text is never in the
 * file under a wider mode.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/environment.hpp"
#include "platform/linux/descriptor.hpp"

namespace vardel::platform {

namespace {

std::unexpected<std::string> failure(const std::filesystem::path& path, int error) {
  return std::unexpected("failed to write " + display_path(path) + ": " + std::strerror(error));
}

}  // namespace

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text) {
  // O_NOFOLLOW makes the opening fail when the last name is a symbolic link.
  Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR)};
  if (file.get() < 0) return failure(path, errno);
  // An existing file keeps its mode through O_CREAT: make it the owner's alone first.
  if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) return failure(path, errno);
  // write may take fewer bytes than offered, so each round goes on from the count reached.
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t got = ::write(file.get(), text.data() + written, text.size() - written);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(path, errno);
    }
    written += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace vardel::platform
