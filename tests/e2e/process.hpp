#pragma once
// Real processes for the end-to-end tests: spawned with a chosen environment,
// owned by an object that ends them (and their process group) when it goes.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vardel::e2e {

// The caller's environment with some variables replaced (an empty optional removes one).
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;
std::vector<std::string> environment_with(const EnvironmentChanges& changes);

struct Finished {
  int exit_code = -1;  // -1 when it ended by a signal or was killed at the deadline
  std::string out;
  std::string err;
};

// Runs a program to its end, feeding `input` on standard input. A program that
// outlives `deadline` is killed and reported with exit code -1.
Finished run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::string& input = {}, std::chrono::seconds deadline = std::chrono::seconds{60});

// A background process in its own process group, killed with that group on destruction.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& log_path, int keep_fd = -1);
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace vardel::e2e
