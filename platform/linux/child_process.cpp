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

class ChildProcess::Impl {
 public:
  explicit Impl(pid_t pid) : pid_(pid) {}

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  std::expected<bool, std::string> has_exited() {
    std::lock_guard lock(mutex_);
    if (exit_code_) return true;
    int status = 0;
    pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) return false;
    if (result == pid_) {
      record(status);
      return true;
    }
    if (errno == ECHILD) {  // reaped elsewhere: it has ended all the same
      exit_code_ = -1;
      return true;
    }
    return std::unexpected(std::string(std::strerror(errno)));
  }

  std::expected<void, std::string> terminate() {
    std::lock_guard lock(mutex_);
    if (exit_code_) return {};  // reaped: the pid may belong to someone else by now
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    return {};
  }

  void wait() {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    int status = 0;
    for (;;) {
      pid_t result = ::waitpid(pid_, &status, 0);
      if (result == pid_) {
        record(status);
        return;
      }
      if (result < 0 && errno == EINTR) continue;
      exit_code_ = -1;
      return;
    }
  }

  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

 private:
  void record(int status) {
    if (WIFEXITED(status)) {
      exit_code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit_code_ = 128 + WTERMSIG(status);
    } else {
      exit_code_ = -1;
    }
  }

  pid_t pid_;
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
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
