#include "platform/process_signal.hpp"

#include <signal.h>

namespace vardel::platform {

bool ask_process_to_end(std::uint32_t pid) {
  // Never a group or every process: only a positive process id.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

}  // namespace vardel::platform
