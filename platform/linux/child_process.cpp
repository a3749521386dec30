#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/linux/spawn.hpp"

namespace vardel::platform {

// An ended child is not reaped until wait() (or the object's end): until then it
// keeps its process id, and with it the id of the process group it leads, so that
// neither can pass to another process while this object may still address them.
class ChildProcess::Impl {
 public:
  explicit Impl(pid_t pid) : pid_(pid) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Reaps a child that has ended by now; one that still runs is left as it is.
    if (!reaped_) ::waitpid(pid_, nullptr, WNOHANG);
  }

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  std::expected<bool, std::string> has_exited() {
    std::lock_guard lock(mutex_);
    if (exit_code_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == ECHILD) {  // reaped elsewhere: it has ended all the same
        reaped_ = true;
        exit_code_ = -1;
        return true;
      }
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (info.si_pid == 0) return false;
    exit_code_ = exit_code_of(info);
    return true;
  }

  std::expected<void, std::string> terminate() {
    std::lock_guard lock(mutex_);
    if (reaped_) return {};  // the id may belong to someone else by now
    // The child leads its own group (spawn_child); what is left of the group goes too.
    if (::getpgid(pid_) == pid_ && pid_ != ::getpgrp()) ::kill(-pid_, SIGKILL);
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    return {};
  }

  void wait() {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    int status = 0;
    for (;;) {
      pid_t result = ::waitpid(pid_, &status, 0);
      if (result == pid_) {
        if (!exit_code_) exit_code_ = exit_code_of(status);
        break;
      }
      if (result < 0 && errno == EINTR) continue;
      if (!exit_code_) exit_code_ = -1;
      break;
    }
    reaped_ = true;
  }

  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

 private:
  static int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  static int exit_code_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
    return -1;
  }

  pid_t pid_;
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
  bool reaped_ = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::uint32_t ChildProcess::pid() const { return impl_->pid(); }
std::expected<bool, std::string> ChildProcess::has_exited() { return impl_->has_exited(); }
std::expected<void, std::string> ChildProcess::terminate() { return impl_->terminate(); }
void ChildProcess::wait() { impl_->wait(); }
std::optional<int> ChildProcess::exit_code() const { return impl_->exit_code(); }

std::expected<OutputFile, std::string> OutputFile::open_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return OutputFile(fd);
}

std::expected<OutputFile, std::string> OutputFile::duplicate() const {
  int fd = ::fcntl(static_cast<int>(native_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

std::expected<ChildProcess, std::string> spawn_child(const SpawnRequest& launch) {
  linux_spawn::Request request;
  request.program = launch.program;
  request.arguments = launch.arguments;
  request.working_directory = launch.working_directory;
  request.added_environment = launch.added_environment;
  request.standard_output = launch.standard_output ? static_cast<int>(launch.standard_output->native()) : -1;
  request.standard_error = launch.standard_error ? static_cast<int>(launch.standard_error->native()) : -1;
  request.own_process_group = true;
  request.pass_network_rights = launch.pass_network_rights;
  auto pid = linux_spawn::start(request);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(std::make_unique<ChildProcess::Impl>(*pid));
}

}  // namespace vardel::platform
