/*
 * Always answers false, so callers must end the process another way.
 */
#include "platform/process_signal.hpp"

namespace vardel::platform {

bool ask_process_to_end(std::uint32_t) { return false; }

}  // namespace vardel::platform
