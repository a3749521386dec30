/*
 * Starts child programs with their output sent to files, and waits for them by polling. A Process
 * owns one child: its exit status is collected once and cached, and a child still running at
 * destruction is killed. run_program() combines these steps into one call with a time limit.
 */
#include "tests/dev-helper/test_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

extern char** environ;

namespace vardel::dev_helper::testing_support {

namespace fs = std::filesystem;

std::expected<Process, std::string> Process::spawn(const std::vector<std::string>& argv,
                                                   const fs::path& stdout_file, const fs::path& stderr_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<char*> args;
  // These pointers refer to the strings in `argv`, which must hold at least the program name.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly instead of setting errno.
  if (error != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(error));
  return Process(pid);
}

// Clearing the source's pid keeps its destructor from killing the child that now belongs here.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Process::~Process() {
  // Once the status is collected the system may reuse the pid, so it must not be signalled.
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGKILL);
  int ignored = 0;
  // Collects the killed child so that it does not remain as a zombie.
  waitpid(pid_, &ignored, 0);
}

bool Process::running() { return !wait_for_exit(std::chrono::milliseconds(0)); }

std::optional<int> Process::wait_for_exit(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Death by signal follows the shell convention: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // The deadline is checked after waitpid, so a limit of zero still looks once.
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunResult run_program(const std::vector<std::string>& argv, const fs::path& work_dir) {
  // Gives each run in this process its own output files, even across threads.
  static std::atomic<int> counter{0};
  const auto tag = std::to_string(counter++);
  const auto out_file = work_dir / ("run-" + tag + ".out");
  const auto err_file = work_dir / ("run-" + tag + ".err");
  auto process = Process::spawn(argv, out_file, err_file);
  if (!process) return RunResult{-1, "", process.error()};
  RunResult result;
  // A timeout yields -1; the child is then killed when `process` goes out of scope.
  result.exit_code = process->wait_for_exit(std::chrono::seconds(30)).value_or(-1);
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}


}  // namespace vardel::dev_helper::testing_support
