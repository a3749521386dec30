#include "platform/linux/process_descriptor.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vardel::platform {

std::expected<std::unique_ptr<Descriptor>, std::string> open_process_descriptor(std::uint32_t pid) {
  // The system call itself: Debian 12's <sys/pidfd.h> declares pidfd_open without C
  // linkage, so C++ cannot link against it. The kernel opens the descriptor
  // close-on-exec: no child the program starts later holds it.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  return std::make_unique<Descriptor>(static_cast<int>(fd));
}

}  // namespace vardel::platform
