#pragma once
// Real processes for the end-to-end tests, through the shared test support: spawned
// with a chosen environment, owned by an object that ends them (and their process
// group) when it goes.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace vardel::e2e {

using test_support::EnvironmentChanges;
using test_support::environment_with;
using test_support::Finished;

// Runs a program to its end with exactly this environment, feeding `input` on
// standard input. A program that outlives `deadline` is killed and reported with
// exit code -1.
inline Finished run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::string& input = {},
                           std::chrono::seconds deadline = std::chrono::seconds{60}) {
  return test_support::run_to_end(argv, environment, input, deadline);
}

// A background process in its own process group, its output appended to the log,
// asked to end (SIGTERM) and then killed with that group on destruction, and killed
// as well if the test process dies first.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& log_path, int keep_fd = -1)
      : process_(test_support::Process::Options{.argv = argv,
                                                .stdout_path = log_path,
                                                .environment = environment,
                                                .stderr_to_stdout = true,
                                                .own_process_group = true,
                                                .terminate_gently = true,
                                                .keep_fd = keep_fd,
                                                .end_with_the_test = true}) {}

  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }

 private:
  test_support::Process process_;
};

}  // namespace vardel::e2e
