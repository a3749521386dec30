/*
 * Fills a buffer from the kernel's random source, going on after short reads and interrupted calls
 * until it is full; a count of 0 gives an empty vector without a call.
 */
#include "platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vardel::platform {

std::expected<std::vector<unsigned char>, std::string> secure_random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string{"getrandom failed: "} + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace vardel::platform
