#pragma once
// The standard handles a parent gave this process, as binary C++ streams. Nothing is
// translated on the way: a line written with '\n' ends in LF alone (the C runtime's
// text mode would write CR LF). A GUI-subsystem program has these handles only when
// its parent redirected them.
#include <windows.h>

#include <array>
#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>

#include "platform/windows/spawn.hpp"

namespace vardel::platform::windows {

// The handle STD_INPUT_HANDLE, STD_OUTPUT_HANDLE or STD_ERROR_HANDLE names, or
// nothing when the process was started without one.
std::optional<HANDLE> standard_handle(DWORD which);

// The console of the process that started this one (a command prompt), for a
// GUI-subsystem program whose output was not redirected: attaches to it
// (AttachConsole(ATTACH_PARENT_PROCESS)) and opens its output. Nothing when the parent
// has no console. Ctrl+C in that console then reaches this process too.
std::optional<Handle> parent_console_output();

// Reads from and writes to a handle it does not own (ReadFile / WriteFile). The end
// of input is a read of zero bytes or a broken pipe.
class HandleStreamBuf : public std::streambuf {
 public:
  explicit HandleStreamBuf(HANDLE handle);
  HandleStreamBuf(const HandleStreamBuf&) = delete;
  HandleStreamBuf& operator=(const HandleStreamBuf&) = delete;

 protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool write_pending();

  HANDLE handle_;
  std::array<char, 4096> input_{};
  std::array<char, 4096> output_{};
};

class HandleInputStream : public std::istream {
 public:
  explicit HandleInputStream(HANDLE handle) : std::istream(nullptr), buffer_(handle) { rdbuf(&buffer_); }

 private:
  HandleStreamBuf buffer_;
};

// Writes what is still buffered when it goes.
class HandleOutputStream : public std::ostream {
 public:
  explicit HandleOutputStream(HANDLE handle) : std::ostream(nullptr), buffer_(handle) { rdbuf(&buffer_); }
  ~HandleOutputStream() override { flush(); }

 private:
  HandleStreamBuf buffer_;
};

}  // namespace vardel::platform::windows
