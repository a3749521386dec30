#pragma once
// The system-proxy agent and the desktop tools as real processes, with an environment of
// the test's own (the settings backend, the configuration folders, the desktop).
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vardel::runtime::testing_agent {

using test_support::read_file;
using test_support::write_file;

struct Finished {
  int exit_code = -1;
  std::string output;
};

// A started process with its standard output on a pipe; stdin is a pipe too, so that
// the agent's "wait" ends only when it is killed. The environment is this process's
// without a schema folder of its own, with the overrides.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides)
      : process_(test_support::Process::Options{.argv = argv,
                                                .environment = environment(overrides),
                                                .pipe_stdin = true,
                                                .pipe_stdout = true}) {}

  // Standard output up to and including the first line feed (or its end).
  std::string read_line() { return process_.read_line(); }

  // Ends the input, then waits for everything the process prints and for its end.
  Finished finish() {
    process_.close_input();
    Finished run;
    run.output = process_.read_stdout();
    auto code = process_.wait_exit(std::chrono::seconds(60));
    run.exit_code = code && process_.exited_normally() ? *code : -1;
    return run;
  }

  void kill_hard() { process_.kill_now(); }
  int pid() const { return static_cast<int>(process_.pid()); }

 private:
  static std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) {
    test_support::EnvironmentChanges changes{{"GSETTINGS_SCHEMA_DIR", std::nullopt}};
    for (const auto& [name, value] : overrides) changes[name] = value;
    return test_support::environment_with(changes);
  }

  test_support::Process process_;
};

inline std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace vardel::runtime::testing_agent
