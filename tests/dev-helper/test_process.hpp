#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::dev_helper::testing_support {

using vardel::test_support::TempDir;

// A child process with stdin on /dev/null and its output in two files. A child
// still running when the object goes away is killed and reaped.
class Process {
 public:
  static std::expected<Process, std::string> spawn(const std::vector<std::string>& argv,
                                                   const std::filesystem::path& stdout_file,
                                                   const std::filesystem::path& stderr_file);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal for a signal), or no value if the child is
  // still running when `limit` has passed.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (at most 30 s, then it is killed).
RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& work_dir);

inline std::string read_file(const std::filesystem::path& path) { return vardel::test_support::read_text(path); }
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  vardel::test_support::write_text(path, text);
}
using vardel::test_support::free_port;

}  // namespace vardel::dev_helper::testing_support
