#pragma once
// The one child-process stand-in of the tests (Linux): a program started with chosen
// standard streams, environment and limits, owned by an object that kills and reaps
// it (with its process group, if it has one) when it goes, so that no test leaves a
// process behind, whatever its assertions did.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::test_support {

// The caller's environment with some variables replaced (nothing removes one).
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;
std::vector<std::string> environment_with(const EnvironmentChanges& changes);

class Process {
 public:
  struct Options {
    // argv[0] is looked up through PATH when it holds no slash.
    std::vector<std::string> argv;
    // Appended to; empty: the null device (or a pipe, below).
    std::filesystem::path stdout_path;
    std::filesystem::path stderr_path;
    std::optional<unsigned> open_files_limit;       // soft and hard
    std::optional<unsigned> open_files_soft_limit;  // soft only; the hard limit stays
    // The whole environment as NAME=VALUE texts; nothing: this process's.
    std::optional<std::vector<std::string>> environment;
    std::optional<std::filesystem::path> working_directory;
    bool pipe_stdin = false;   // otherwise the null device
    bool pipe_stdout = false;  // read with read_line / read_stdout
    bool pipe_stderr = false;  // read with read_stderr
    bool stderr_to_stdout = false;
    // The child leads a process group of its own, which is killed as a whole.
    bool own_process_group = false;
    // Ended with SIGTERM first (a second's grace) so that it can clean up after itself.
    bool terminate_gently = false;
    // A descriptor of this process the child keeps (with its number).
    int keep_fd = -1;
    // Killed when the thread that started it ends, so that a test process that dies
    // (a crash, or a library's exit) leaves no server behind. For servers a fixture
    // starts from the test's own thread.
    bool end_with_the_test = false;
  };

  // Throws std::runtime_error when the program cannot be started.
  explicit Process(const Options& options);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + the signal for a signal), or nothing while it still runs
  // after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether it ended through exit() rather than by a signal (once it has ended).
  bool exited_normally() const { return exited_normally_; }
  void signal(int number);
  void interrupt();
  // Kills it (and its group) at once and reaps it, as a crash or a power cut would.
  void kill_now();

  // Standard input, when piped.
  bool write_input(std::string_view bytes);
  void close_input();
  // Standard output, when piped: up to and including the next line feed (or to its
  // end); everything up to its end.
  std::string read_line();
  // The same, but nothing when no whole line came within the limit or the output ended.
  std::optional<std::string> read_line_within(std::chrono::milliseconds limit);
  std::string read_stdout();
  std::string read_stderr();

 private:
  void end();
  std::optional<std::string> take_pending_line();
  // Reads what standard output has; false at its end.
  bool read_more();

  pid_t pid_ = -1;
  std::optional<int> status_;
  bool exited_normally_ = false;
  bool own_group_ = false;
  bool gentle_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string pending_;  // read from standard output beyond the last line handed out
};

struct Finished {
  int exit_code = -1;  // -1 when it ended by a signal or was killed at the deadline
  std::string out;
  std::string err;
};

// Runs a program to its end, feeding `input` on standard input. One that outlives the
// deadline is killed and reported with exit code -1.
Finished run_to_end(const std::vector<std::string>& argv,
                    const std::optional<std::vector<std::string>>& environment = std::nullopt,
                    const std::string& input = {},
                    std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Every process id in /proc now.
std::vector<std::uint32_t> running_pids();

// The arguments of a running process as /proc/PID/cmdline has them (each ended by a
// NUL byte); empty while a newly started program is still being put in place.
std::string command_line_of(std::uint32_t pid);

// True while the process exists and is not a zombie.
bool process_alive(std::uint32_t pid);
// Field 5 of /proc/PID/stat; -1 when it cannot be read.
long process_group_of(std::uint32_t pid);
// Ends a process from outside (SIGKILL) and waits until it is a zombie, without
// reaping it, so that its parent's next look at it sees the end.
void kill_from_outside(std::uint32_t pid);

}  // namespace vardel::test_support
