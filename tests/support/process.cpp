/*
 * Starts, feeds, reads and ends child processes for the tests on Linux, and looks up other
 * processes through /proc. The constructor prepares everything, forks, and lets become_child set
 * up the child and exec; an extra pipe turns a failed exec into an exception. An exit is collected
 * once with waitpid and kept in status_, which the waiting and killing methods consult first.
 * Bytes read while looking for a line wait in pending_ until a later read. run_to_end combines
 * these parts with threads for input, error output and the deadline.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace vardel::test_support {

namespace {

using namespace std::chrono_literals;

// The result points into the given strings, so they must stay alive and unchanged until exec. The
// closing null marks the end of the list for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marks the descriptor as closed, so a second call cannot close a number that has since been
  // given to another file.
  fd = -1;
}

// Follows the shell's convention for signals: a child killed by SIGKILL, number 9, gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Tells a real exit with code 137 from a death by SIGKILL, which exit_code_of reports with the
// same number.
bool ended_normally(int status) { return WIFEXITED(status); }

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of started programs. An inherited write end would hold the
  // pipe open, and its reader would not see the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  return {fds[0], fds[1]};
}

// Blocks until every write end of the pipe is closed. Without a pipe the result is empty.
std::string read_to_end(int fd) {
  std::string text;
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return text;
}

// Only async-signal-safe calls between fork and exec: everything is prepared before.
[[noreturn]] void become_child(const Process::Options& options, pid_t parent, int in, int out, int err, int report,
                               char** argv, char** envp, const char* out_path, const char* err_path,
                               const char* directory) {
  // Makes the child leader of a new group whose id is its own pid, so the group can be signalled
  // as a whole.
  if (options.own_process_group) ::setpgid(0, 0);
  if (options.end_with_the_test) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test ended before the request took
  }
  // A negative descriptor means that no pipe was asked for. Input is then empty, and output goes
  // to the named file or is dropped.
  if (in < 0) in = ::open("/dev/null", O_RDONLY);
  if (out < 0) out = out_path[0] != '\0' ? ::open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0644) : ::open("/dev/null", O_WRONLY);
  if (err < 0 && !options.stderr_to_stdout) {
    err = err_path[0] != '\0' ? ::open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0644) : ::open("/dev/null", O_WRONLY);
  }
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(options.stderr_to_stdout ? out : err, STDERR_FILENO);
  if (options.keep_fd >= 0) {
    int flags = ::fcntl(options.keep_fd, F_GETFD);
    // Takes close-on-exec off this one descriptor, so the new program inherits it under the same
    // number.
    if (flags >= 0) ::fcntl(options.keep_fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  if (options.open_files_limit) {
    // Sets the soft and the hard limit together, so an unprivileged program cannot raise it again.
    rlimit limit{*options.open_files_limit, *options.open_files_limit};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (options.open_files_soft_limit) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Changes the soft limit only; the hard one is read first and written back as it was.
    limit.rlim_cur = *options.open_files_soft_limit;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Nothing is written to the report pipe here, so a bad directory shows up as exit code 126 and
  // not as an exception from the constructor.
  if (directory[0] != '\0' && ::chdir(directory) != 0) ::_exit(126);
  sigset_t none;
  // The signal mask survives exec. Clearing it lets the program receive SIGTERM and SIGINT even if
  // the test's thread had them blocked.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvpe(argv[0], argv, envp);
  // Reached only when exec has failed. The error number is saved before the next call can change
  // it.
  int failure = errno;
  (void)!::write(report, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

// Entries named in changes are left out first, then those with a value are added. A change without
// a value therefore removes the variable, and no name ends up there twice because of a change.
std::vector<std::string> environment_with(const EnvironmentChanges& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (!changes.contains(text.substr(0, text.find('=')))) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

Process::Process(const Options& options) : own_group_(options.own_process_group), gentle_(options.terminate_gently) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  // Copied because exec wants writable character pointers, and built before the fork because
  // allocating memory is not allowed after it.
  std::vector<std::string> argv_texts = options.argv;
  std::vector<std::string> env_texts;
  if (options.environment) {
    env_texts = *options.environment;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
  }
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  const std::string out_path = options.stdout_path.string();
  const std::string err_path = options.stderr_path.string();
  const std::string directory = options.working_directory ? options.working_directory->string() : std::string();

  Pipe in, out, err;
  if (options.pipe_stdin) in = make_pipe();
  if (options.pipe_stdout) out = make_pipe();
  if (options.pipe_stderr) err = make_pipe();
  // A start that fails in the child is told through this pipe (exec closes it).
  Pipe started = make_pipe();

  // Taken before the fork, so the child can tell whether its parent has already gone.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::close(started.read);
    become_child(options, parent, in.read, out.write, err.write, started.write, argv.data(), envp.data(), out_path.c_str(),
                 err_path.c_str(), directory.c_str());
  }
  if (options.own_process_group) ::setpgid(pid_, pid_);  // also here: no race with a kill right after
  // The parent gives up the child's ends. If it kept started.write, the read below would wait
  // forever after a successful exec.
  for (int* fd : {&in.read, &out.write, &err.write, &started.write}) close_quietly(*fd);
  stdin_fd_ = in.write;
  stdout_fd_ = out.read;
  stderr_fd_ = err.read;
  // exec closes the pipe: end of file at once. A failed exec writes its errno first.
  int failure = 0;
  ssize_t got = 0;
  while ((got = ::read(started.read, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  close_quietly(started.read);
  // A full int is the error number from a failed exec; zero bytes mean that exec closed the pipe
  // and the program is running.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    // Collects the child here, as the destructor does not run for an object whose constructor
    // throws.
    kill_now();
    throw std::runtime_error("cannot start " + options.argv.front() + ": " + std::strerror(failure));
  }
}

// The source is left with pid -1 and no descriptors, so its destructor neither kills the child nor
// closes the pipes that now belong to the new object.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      exited_normally_(other.exited_normally_),
      own_group_(other.own_group_),
      gentle_(other.gentle_),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      pending_(std::move(other.pending_)) {}

Process::~Process() {
  end();
  close_quietly(stdin_fd_);
  close_quietly(stdout_fd_);
  close_quietly(stderr_fd_);
}

// A gentle child gets SIGTERM and one second to leave. kill_now follows in either case, since an
// own group may still hold processes after the child itself has ended.
void Process::end() {
  if (pid_ <= 0) return;
  if (gentle_ && running()) {
    signal(SIGTERM);
    wait_exit(1s);
  }
  kill_now();
}

// A limit of zero still asks the system once, so this also collects a child that has just ended.
bool Process::running() { return !wait_exit(0ms).has_value(); }

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  // A child can be collected only once, so later calls answer from status_.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = exit_code_of(raw);
      exited_normally_ = ended_normally(raw);
      return status_;
    }
    // There is no child left to wait for, so -1 is stored as the result and the loop does not go
    // on until the deadline.
    if (done < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    // Checked after waitpid, so an exit is seen even when the limit is zero or has just passed.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Process::signal(int number) {
  if (pid_ <= 0) return;
  // The group goes too: a reaped child's group may live on in its own children.
  if (own_group_) ::kill(-pid_, number);
  // Once the child is collected, the system may give its pid to an unrelated process, so it is no
  // longer signalled.
  if (!status_) ::kill(pid_, number);
}

void Process::interrupt() { signal(SIGINT); }

void Process::kill_now() {
  if (pid_ <= 0) return;
  signal(SIGKILL);
  if (!status_) {
    int raw = 0;
    // Waits without a limit, which is fine after SIGKILL because a process cannot catch or ignore
    // it. An interrupted wait is repeated.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = exit_code_of(raw);
    exited_normally_ = ended_normally(raw);
  }
}

// Repeats until all bytes are taken, as a pipe may accept only a part. Without an input pipe the
// result is true only for empty input.
bool Process::write_input(std::string_view bytes) {
  while (!bytes.empty() && stdin_fd_ >= 0) {
    ssize_t written = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return bytes.empty();
}

void Process::close_input() { close_quietly(stdin_fd_); }

// The newline stays on the line. From "a\nbc" this returns "a\n" and leaves "bc" for the next
// read.
std::optional<std::string> Process::take_pending_line() {
  auto end = pending_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, end + 1);
  pending_.erase(0, end + 1);
  return line;
}

// Waits for at least one byte of output. False means the end of the output, a read error or no
// pipe at all.
bool Process::read_more() {
  char chunk[65536];
  for (;;) {
    ssize_t got = stdout_fd_ >= 0 ? ::read(stdout_fd_, chunk, sizeof chunk) : 0;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

std::string Process::read_line() {
  for (;;) {
    if (auto line = take_pending_line()) return *line;
    // At the end of the output the rest is returned without a newline; after that, each call gives
    // an empty text. A blank line still has its newline, so the two can be told apart.
    if (!read_more()) return std::exchange(pending_, std::string());
  }
}

std::optional<std::string> Process::read_line_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked for before the time is checked, so a line already buffered is returned even with a
    // limit of zero.
    if (auto line = take_pending_line()) return line;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_fd_ < 0) return std::nullopt;
    pollfd ready{stdout_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    // An unfinished last line is not returned here but stays in pending_, where read_line or
    // read_stdout can still get it.
    if (!read_more()) return std::nullopt;
  }
}

// Puts the bytes left over from line reads in front, so nothing is lost when both ways of reading
// are mixed.
std::string Process::read_stdout() { return std::exchange(pending_, std::string()) + read_to_end(stdout_fd_); }

std::string Process::read_stderr() { return read_to_end(stderr_fd_); }

Finished run_to_end(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& environment,
                    const std::string& input, std::chrono::milliseconds deadline) {
  Process::Options options;
  options.argv = argv;
  options.environment = environment;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  Finished result;
  Process process(options);
  // Input is written on its own thread, because a child that fills its output pipe before reading
  // all its input would otherwise block both sides. Closing the pipe gives the child its end of
  // input.
  std::thread feeder([&process, &input] {
    process.write_input(input);
    process.close_input();
  });
  // Both streams are read side by side, so that neither fills its pipe and blocks.
  std::string err;
  std::thread err_reader([&] { err = process.read_stderr(); });
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::thread watchdog;
  std::atomic<bool> finished{false};
  // Kills the child at the deadline, which closes its ends of the pipes and so lets the blocked
  // reads finish.
  watchdog = std::thread([&] {
    while (!finished.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (!finished.load()) process.signal(SIGKILL);
  });
  result.out = process.read_stdout();
  err_reader.join();
  auto code = process.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(deadline) + 5s);
  finished.store(true);
  watchdog.join();
  feeder.join();
  result.err = std::move(err);
  // A child ended by a signal, the watchdog's included, is reported as -1 and not as 128 plus the
  // signal.
  result.exit_code = code && process.exited_normally() ? *code : -1;
  return result;
}

std::vector<std::uint32_t> running_pids() {
  std::vector<std::uint32_t> pids;
  std::error_code error;
  // Uses the forms that report errors through a variable, so a failure while listing ends the loop
  // instead of throwing.
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // In /proc, the folders named by digits alone are the processes.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
  }
  return pids;
}

// The arguments come separated by null bytes, as the system stores them. The text is empty when
// the process is gone.
std::string command_line_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool process_alive(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in brackets and may itself contain spaces or brackets, so the last ")"
  // is the one that ends it. In "42 (a) b) S 1 42" the state is the S two places further on.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  // A zombie still has its entry in /proc but runs no more, so it counts as ended.
  return state != 'Z' && state != 'X';
}

long process_group_of(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  char state = 0;
  long parent = 0;
  long group = -1;
  // After the name come the state, the parent's pid and the group. If the file is missing or
  // cannot be parsed so far, the result is not a valid group.
  fields >> state >> parent >> group;
  return group;
}

void kill_from_outside(std::uint32_t pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Waits for the end but leaves the exit status uncollected, so the child's owner can still fetch
  // it. For a process that is not a child of this one, the call returns at once.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

}  // namespace vardel::test_support
