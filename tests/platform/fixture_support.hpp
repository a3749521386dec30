#pragma once
// Shared by the process tests: temporary folders, fixture paths, environment changes
// that undo themselves, and bounded waits on real processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace vardel::testing {

// A fresh folder under the system's temporary folder, removed on release.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("vardel-process-" + std::to_string(random()) + "-" +
                                                     std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A build-tree path as this platform spells it (Wine sees the Linux root as Z:).
inline std::filesystem::path native_build_path(const std::string& linux_path) {
#if defined(_WIN32)
  std::string windows = "Z:" + linux_path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return std::filesystem::path(windows);
#else
  return std::filesystem::path(linux_path);
#endif
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#if defined(_WIN32)
// Everything a pipe (or file) handle still gives until its end.
inline std::string read_to_end(HANDLE handle) {
  std::string text;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
  return text;
}
#endif

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets (or with nothing, removes) a variable; puts the old value back on release.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnvironment() { apply(old_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
#if defined(_WIN32)
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
    std::wstring wide_name(name_.begin(), name_.end());
    if (value) {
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

// Polls a condition every 20 ms, at most `limit` long; true once it holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

#if !defined(_WIN32)
// True while the process exists and is not a zombie.
inline bool process_alive(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// Field 5 of /proc/PID/stat.
inline long process_group_of(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  char state;
  long parent, group;
  fields >> state >> parent >> group;
  return group;
}
#endif

}  // namespace vardel::testing
