/*
 * Starts programs with posix_spawnp in two ways: run_to_end waits for one and collects its output,
 * while Background keeps one running in a process group of its own until the object goes. Both
 * take the complete environment as a list of NAME=value strings, which environment_with can build
 * from the test's own. A failed spawn throws in both. For Background, running() also reaps the
 * child, and the destructor relies on that while it waits for the end.
 */
#include "tests/e2e/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vardel::e2e {

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  // The pointers borrow from the given strings, which must stay alive and unchanged until the
  // spawn has returned. The closing null is how the spawn call finds the end of the list.
  std::vector<char*> pointers;
  for (const auto& item : items) pointers.push_back(const_cast<char*>(item.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

void check(int status, const char* what) {
  // The spawn call returns its error number instead of setting errno, so the status itself is
  // turned into text.
  if (status != 0) throw std::runtime_error(std::string{what} + ": " + std::strerror(status));
}

}  // namespace

std::vector<std::string> environment_with(const EnvironmentChanges& changes) {
  std::vector<std::string> result;
  // A changed name is skipped here and added below only if it has a value; a change without one
  // removes the variable. With A=1 and B=2 inherited, setting A to 5 and B to nothing leaves just
  // A=5.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text{*entry};
    const auto name = text.substr(0, text.find('='));
    if (!changes.contains(name)) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

Finished run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::string& input, std::chrono::seconds deadline) {
  std::array<int, 2> in{}, out{}, err{};
  if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  auto args = c_strings(argv);
  auto env = c_strings(environment);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  check(spawned, "spawn");

  // Input is written from a second thread because a child may fill its output pipe before it has
  // read everything; writing here first could leave both sides waiting. Closing the descriptor
  // afterwards gives the child its end of input.
  std::thread feeder([fd = in[1], input] {
    std::size_t written = 0;
    while (written < input.size()) {
      const auto n = write(fd, input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    close(fd);
  });

  Finished result;
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  int open_streams = 2;
  bool killed = false;
  while (open_streams > 0) {
    // The time left is worked out anew each round, so a program that keeps printing cannot stretch
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event counts, not just readable data: a hang-up is reported without being asked for,
      // and the read then returns 0. The descriptor becomes -1 after that, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 65536> buffer{};
      const auto n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      } else {
        (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  feeder.join();
  // Only a normal exit before the deadline gives its own code, such as 3 for exit(3); death by a
  // signal gives -1.
  result.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const std::string& log_path, int keep_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps what earlier processes wrote to the same log, as when several sessions share
  // one folder. Standard error is duplicated from this descriptor, so this step must precede that
  // one.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);  // clears close-on-exec
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is why the destructor can signal
  // -pid_ and reach descendants that stayed in it.
  posix_spawnattr_setpgroup(&attributes, 0);
  auto args = c_strings(argv);
  auto env = c_strings(environment);
  const int spawned = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  check(spawned, ("spawn " + argv[0]).c_str());
}

bool Background::running() {
  // Once reaped, the pid must not be waited for again: waitpid would fail and the process would
  // look as if it still ran.
  if (reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

Background::~Background() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  // Allows about one second, 50 rounds of 20 ms, for a gentle end before SIGKILL, and stops early
  // once the child is reaped.
  for (int i = 0; i < 50 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{20});
  if (running()) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace vardel::e2e
