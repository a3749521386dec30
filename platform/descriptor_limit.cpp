/*
 * Copies the hard descriptor limit into the soft one, which needs no privilege; a failed call
 * leaves the limit unchanged.
 */
#include "platform/descriptor_limit.hpp"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace vardel::platform {

void raise_descriptor_limit() {
#if !defined(_WIN32)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

}  // namespace vardel::platform
