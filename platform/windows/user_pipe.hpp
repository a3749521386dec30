#pragma once
// Named pipes that only the current user can open, for local channels between this
// user's own processes; I/O with a time limit and a stop event.
#include <windows.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "platform/windows/spawn.hpp"

namespace vardel::platform::windows {

// One server instance of the pipe "\\.\pipe\" + name: byte mode, overlapped, local
// clients only, with the owner-only descriptor. The first instance of a name must not
// exist yet (a process that took the name first is refused, not joined).
std::expected<Handle, std::string> create_user_pipe(const std::wstring& name, bool first_instance);

// Waits for a client on the instance. False when `stop` was set first or the wait failed.
bool await_client(HANDLE pipe, HANDLE stop);

// The client's end, waiting up to `patience` while every instance is busy. The server
// may only identify this process, never act as it.
std::expected<Handle, std::string> open_user_pipe(const std::wstring& name, std::chrono::milliseconds patience);

// Writes everything; false on failure, on `stop`, or after the time.
bool write_all(HANDLE pipe, std::string_view bytes, std::chrono::milliseconds limit, HANDLE stop = nullptr);

// Reads up to the first '\n' (not included), at most `limit_bytes` before it; too_long
// for a longer line (read to its end, or as far as it came, and dropped), failed on
// failure, on `stop`, or after the time.
enum class LineFailure { failed, too_long };
std::expected<std::string, LineFailure> read_bounded_line(HANDLE pipe, std::size_t limit_bytes,
                                                         std::chrono::milliseconds limit, HANDLE stop = nullptr);

// The same, with nothing for either failure.
std::optional<std::string> read_line(HANDLE pipe, std::size_t limit_bytes, std::chrono::milliseconds limit,
                                     HANDLE stop = nullptr);

}  // namespace vardel::platform::windows
