/*
 * Finds the standard handles or the parent's console, and buffers reads and writes over a raw
 * handle. underflow() refills the input buffer with one ReadFile; overflow() and sync() leave the
 * output to write_pending(), which empties the buffer. Output reaches the handle when the buffer
 * fills or the stream is flushed.
 */
#include "platform/windows/standard_streams.hpp"

namespace vardel::platform::windows {

std::optional<HANDLE> standard_handle(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return handle;
}

std::optional<Handle> parent_console_output() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return std::nullopt;
  Handle output(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  if (!output) return std::nullopt;
  return output;
}

HandleStreamBuf::HandleStreamBuf(HANDLE handle) : handle_(handle) {
  // An empty get area makes the first read call underflow().
  setg(input_.data(), input_.data(), input_.data());
  // One slot is kept back so that overflow() can store its character before writing.
  setp(output_.data(), output_.data() + output_.size() - 1);
}

HandleStreamBuf::int_type HandleStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  DWORD count = 0;
  if (!ReadFile(handle_, input_.data(), static_cast<DWORD>(input_.size()), &count, nullptr) || count == 0) {
    return traits_type::eof();
  }
  setg(input_.data(), input_.data(), input_.data() + count);
  return traits_type::to_int_type(*gptr());
}

HandleStreamBuf::int_type HandleStreamBuf::overflow(int_type c) {
  // The put area has 4095 slots, so the 4096th character arrives here and takes the spare one. An
  // eof argument carries no character and only asks for a flush.
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  if (!write_pending()) return traits_type::eof();
  return traits_type::not_eof(c);
}

int HandleStreamBuf::sync() { return write_pending() ? 0 : -1; }

bool HandleStreamBuf::write_pending() {
  const char* next = pbase();
  // WriteFile may take fewer bytes than offered, so the loop goes on from the first unwritten one.
  while (next < pptr()) {
    DWORD written = 0;
    auto left = static_cast<DWORD>(pptr() - next);
    if (!WriteFile(handle_, next, left, &written, nullptr) || written == 0) return false;
    next += written;
  }
  setp(output_.data(), output_.data() + output_.size() - 1);
  return true;
}

}  // namespace vardel::platform::windows
