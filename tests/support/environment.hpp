/*
 * Gives an environment variable another value for one scope: the constructor saves the old value
 * before it applies the new one, and the destructor applies the saved one.
 */
#pragma once
// An environment variable changed for the length of a scope.
#include <cstdlib>
#include <optional>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vardel::test_support {

// Sets (or with nothing, removes) a variable; puts the old value back on release.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied at once, as the pointer from getenv may not survive the change. An unset variable
    // leaves old_ empty, so release removes it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnvironment() { apply(old_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
#if defined(_WIN32)
    // An empty text makes this call remove the variable from the C runtime's copy, the one getenv
    // reads.
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
    std::wstring wide_name(name_.begin(), name_.end());
    if (value) {
      // The length -1 makes the count include the closing null, so the buffer has room for it.
      int size = MultiByteToWideChar(CP_UTF8, 0, value->c_str(), -1, nullptr, 0);
      std::wstring wide(static_cast<std::size_t>(size), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, value->c_str(), -1, wide.data(), size);
      SetEnvironmentVariableW(wide_name.c_str(), wide.c_str());
    } else {
      SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vardel::test_support
