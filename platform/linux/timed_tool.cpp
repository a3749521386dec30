/*
 * Runs a tool with its standard output on a pipe and one deadline for the whole run. run_timed
 * reads until the pipe ends or time is up, then reap collects the exit code within what is left of
 * the same deadline. A run that times out gives nothing, even if some output had arrived.
 */
#include "platform/linux/timed_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/descriptor.hpp"
#include "platform/linux/spawn.hpp"

namespace vardel::platform::linux_spawn {
namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention: a tool killed by SIGKILL, signal 9, gives 128 + 9 = 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child until the deadline; kills it when the time is up.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_code_of(status);
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait can block; it collects the child so that no zombie
      // stays behind.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    ::usleep(5'000);
  }
}

}  // namespace

std::optional<TimedRun> run_timed(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::vector<std::pair<std::string, std::string>>& added_environment,
                                  std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Descriptor read_end(pipe_fds[0]);
  Descriptor write_end(pipe_fds[1]);

  Request request;
  request.program = program;
  request.arguments = arguments;
  request.added_environment = added_environment;
  request.standard_output = write_end.get();
  auto pid = start(request);
  // The parent's copy must be closed before reading: while any write end is open, read never
  // reports the end of the output.
  write_end.reset();
  if (!pid) return std::nullopt;

  TimedRun run;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd ready{read_end.get(), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;  // the loop notices the deadline
    char buffer[4096];
    ssize_t count = ::read(read_end.get(), buffer, sizeof buffer);
    if (count > 0) {
      run.output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  // After a timeout the deadline is now, so reap looks once and then kills. Otherwise a tool that
  // closed its output but still runs gets the remaining time.
  auto code = reap(*pid, timed_out ? Clock::now() : deadline);
  if (!code || timed_out) return std::nullopt;
  run.exit_code = *code;
  return run;
}

}  // namespace vardel::platform::linux_spawn
