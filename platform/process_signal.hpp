#pragma once
// Asking a process to end, as opposed to killing it: it may then undo what it set up.
#include <cstdint>

namespace vardel::platform {

// Linux: sends SIGTERM to the process; false when it could not be sent (no such
// process, or not this user's). Windows has no such request for a program without a
// window: always false there, and the caller's kill does the rest.
bool ask_process_to_end(std::uint32_t pid);

}  // namespace vardel::platform
