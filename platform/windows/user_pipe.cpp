/*
 * Runs overlapped I/O on named pipes so that a wait can end by completion, by a stop event or by
 * time. Each connect, read or write gets an Overlapped of its own and goes through finish, which
 * leaves no operation pending when it returns. The reading and writing loops fix one deadline at
 * the start, so a transfer in many pieces shares a single time budget.
 */
#include "platform/windows/user_pipe.hpp"

#include <array>

#include "platform/windows/owner_only.hpp"
#include "platform/windows/text.hpp"

namespace vardel::platform::windows {

namespace {

constexpr DWORD kBufferSize = 64 * 1024;

std::wstring full_name(const std::wstring& name) { return L"\\\\.\\pipe\\" + name; }

// Finishes one overlapped operation: the bytes moved, or nothing when it failed, `stop`
// was set or the time ran out (the operation is cancelled then).
std::optional<DWORD> finish(HANDLE pipe, OVERLAPPED& pending, BOOL started, HANDLE stop, DWORD milliseconds) {
  DWORD moved = 0;
  if (!started) {
    // ERROR_IO_PENDING means the operation is under way; another error means it did not start, and
    // there is nothing to wait for or cancel.
    if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
    // The operation's event comes first: when both are set, the wait reports the lower index, so a
    // finished operation wins over `stop`.
    const HANDLE events[] = {pending.hEvent, stop};
    const DWORD count = stop != nullptr ? 2 : 1;
    if (WaitForMultipleObjects(count, events, FALSE, milliseconds) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &pending);
      // CancelIoEx only asks for the cancellation. This waits until the system is done with the
      // OVERLAPPED and the buffer, which the caller may free as soon as finish returns.
      GetOverlappedResult(pipe, &pending, &moved, TRUE);
      return std::nullopt;
    }
  }
  if (!GetOverlappedResult(pipe, &pending, &moved, TRUE)) return std::nullopt;
  return moved;
}

// The event is manual-reset, so it stays set after the wait in finish and GetOverlappedResult can
// still wait on it. The object must outlive its operation.
struct Overlapped {
  Overlapped() { operation.hEvent = event.get(); }
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED operation{};
};

// Past the deadline this gives 0, which turns the wait in finish into a poll: an operation already
// complete still counts.
DWORD remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

}  // namespace

std::expected<Handle, std::string> create_user_pipe(const std::wstring& name, bool first_instance) {
  auto security = OwnerOnlySecurity::for_current_user();
  if (!security) return std::unexpected(security.error());
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first_instance) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  Handle pipe(CreateNamedPipeW(full_name(name).c_str(), open_mode,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                               PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, security->attributes()));
  if (!pipe) return std::unexpected(last_error_message());
  return pipe;
}

bool await_client(HANDLE pipe, HANDLE stop) {
  Overlapped waiting;
  const BOOL connected = ConnectNamedPipe(pipe, &waiting.operation);
  // A client may connect between the pipe's creation and this call. That is reported as an error
  // though the client is there, and no operation is pending for finish to wait on.
  if (!connected && GetLastError() == ERROR_PIPE_CONNECTED) return true;
  return finish(pipe, waiting.operation, connected, stop, INFINITE).has_value();
}

std::expected<Handle, std::string> open_user_pipe(const std::wstring& name, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Handle pipe(CreateFileW(full_name(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return pipe;
    const DWORD error = GetLastError();
    // Only a busy pipe is tried again; a name that does not exist fails at once, whatever the
    // patience.
    if (error != ERROR_PIPE_BUSY || remaining_ms(deadline) == 0) return std::unexpected(error_message(error));
    // The result is not needed: another client may take the freed instance first, so the loop
    // opens again and lets the deadline decide.
    WaitNamedPipeW(full_name(name).c_str(), remaining_ms(deadline));
  }
}

bool write_all(HANDLE pipe, std::string_view bytes, std::chrono::milliseconds limit, HANDLE stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    Overlapped writing;
    const BOOL done = WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &writing.operation);
    const auto moved = finish(pipe, writing.operation, done, stop, remaining_ms(deadline));
    // Zero bytes moved counts as failure, or the loop could repeat without progress.
    if (!moved || *moved == 0) return false;
    bytes.remove_prefix(*moved);
  }
  return true;
}

std::expected<std::string, LineFailure> read_bounded_line(HANDLE pipe, std::size_t limit_bytes,
                                                         std::chrono::milliseconds limit, HANDLE stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  bool too_long = false;  // then what is read is dropped, up to the line's end
  std::array<char, 4096> chunk{};
  for (;;) {
    if (const auto end = text.find('\n'); end != std::string::npos) {
      // With a limit of 5, "hello\n" has its end at 5 and passes, while "hello!\n" has it at 6 and
      // is too long. Bytes read after the '\n' are dropped with `text`.
      if (too_long || end > limit_bytes) return std::unexpected(LineFailure::too_long);
      return text.substr(0, end);
    }
    // Clearing here keeps `text` to at most the limit plus one chunk. The flag remembers the
    // overrun, since the rest of the line may look short enough by itself.
    if (text.size() > limit_bytes) {
      too_long = true;
      text.clear();
    }
    Overlapped reading;
    const BOOL done = ReadFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &reading.operation);
    const auto moved = finish(pipe, reading.operation, done, stop, remaining_ms(deadline));
    if (!moved || *moved == 0) return std::unexpected(too_long ? LineFailure::too_long : LineFailure::failed);
    text.append(chunk.data(), *moved);
  }
}

std::optional<std::string> read_line(HANDLE pipe, std::size_t limit_bytes, std::chrono::milliseconds limit,
                                     HANDLE stop) {
  auto line = read_bounded_line(pipe, limit_bytes, limit, stop);
  if (!line) return std::nullopt;
  return std::move(*line);
}

}  // namespace vardel::platform::windows
