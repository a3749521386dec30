#pragma once
// Asking a process to end, as opposed to killing it: it may then undo what it set up.
#include <cstdint>

namespace vardel::platform {

#if !defined(_WIN32)
// Sends SIGTERM to the process; false when it could not be sent (no such process, or
// not this user's).
bool ask_process_to_end(std::uint32_t pid);
#endif

}  // namespace vardel::platform
