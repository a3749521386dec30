#pragma once
// CreateProcessW with the handles, flags and environment every child of this program gets.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel::platform::windows {

// Closes a handle on release.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

struct Request {
  std::string program;  // a bare name is searched for by CreateProcessW
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> working_directory;
  std::vector<std::pair<std::string, std::string>> added_environment;
  HANDLE standard_output = nullptr;  // nullptr: NUL
  HANDLE standard_error = nullptr;   // nullptr: NUL
};

struct Started {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

// Standard input on NUL, CREATE_NO_WINDOW, only the three standard handles
// inherited. The error is the system's message for the failure.
std::expected<Started, std::string> start(const Request& request);

}  // namespace vardel::platform::windows
