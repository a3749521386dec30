#pragma once
// Runs a desktop tool to its end with a time limit: a tool that hangs (KConfig waits
// for a lock it cannot take in a folder it cannot write) is killed.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel::platform::linux_spawn {

struct TimedRun {
  int exit_code = -1;  // 128 + the signal for a tool ended by one
  std::string output;  // standard output; standard error goes to /dev/null
};

// The program is found through the search path. Nothing when it cannot be started or
// did not finish in time (it is then killed and reaped).
std::optional<TimedRun> run_timed(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::vector<std::pair<std::string, std::string>>& added_environment,
                                  std::chrono::milliseconds limit);

}  // namespace vardel::platform::linux_spawn
