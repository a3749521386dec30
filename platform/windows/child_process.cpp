/*
 * Starts child processes, follows them to their end and owns the files their output goes to.
 * spawn_child translates the portable request for windows::start and wraps the started process in
 * an Impl, to which ChildProcess forwards its calls. One thread can block in wait while another
 * polls or terminates the child, since the stored exit code is guarded by a mutex. OutputFile
 * keeps its handle as an integer, with 0 for none.
 */
#include "platform/child_process.hpp"

#include <mutex>

#include "platform/windows/spawn.hpp"
#include "platform/windows/text.hpp"

namespace vardel::platform {

class ChildProcess::Impl {
 public:
  explicit Impl(windows::Started started) : started_(std::move(started)) {}

  std::uint32_t pid() const { return started_.pid; }

  std::expected<bool, std::string> has_exited() {
    // A timeout of 0 makes this a poll. It does not record the exit code; only wait does.
    DWORD result = WaitForSingleObject(started_.process.get(), 0);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_TIMEOUT) return false;
    return std::unexpected(windows::last_error_message());
  }

  std::expected<void, std::string> terminate() {
    // The 1 becomes the child's exit code.
    if (TerminateProcess(started_.process.get(), 1)) return {};
    DWORD error = GetLastError();
    // Windows also answers access denied for a process that has already ended, and that counts as
    // success. The error was saved first because has_exited makes system calls that can replace
    // it.
    if (error == ERROR_ACCESS_DENIED) {
      if (auto exited = has_exited(); exited && *exited) return {};
    }
    return std::unexpected(windows::error_message(error));
  }

  void wait() {
    if (WaitForSingleObject(started_.process.get(), INFINITE) != WAIT_OBJECT_0) return;
    DWORD code = 0;
    if (GetExitCodeProcess(started_.process.get(), &code)) {
      // Locked only after the blocking wait, so exit_code never stalls for as long as the child
      // runs.
      std::lock_guard lock(mutex_);
      exit_code_ = static_cast<int>(code);
    }
  }

  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

 private:
  windows::Started started_;
  mutable std::mutex mutex_;
  // Empty until wait has seen the child end and could read its code.
  std::optional<int> exit_code_;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
// The destructor and moves are defined here, where Impl is complete, as unique_ptr needs. A
// moved-from ChildProcess has no Impl, so none of the forwarding calls below may be made on it.
ChildProcess::~ChildProcess() = default;

std::uint32_t ChildProcess::pid() const { return impl_->pid(); }
std::expected<bool, std::string> ChildProcess::has_exited() { return impl_->has_exited(); }
std::expected<void, std::string> ChildProcess::terminate() { return impl_->terminate(); }
void ChildProcess::wait() { impl_->wait(); }
std::optional<int> ChildProcess::exit_code() const { return impl_->exit_code(); }

std::expected<OutputFile, std::string> OutputFile::open_for_append(const std::filesystem::path& path) {
  // Inheritable so that it can be handed to a child; CreateProcessW is only ever
  // called with an explicit list of the handles to inherit.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Append access without general write access makes the system put each write at the current end
  // of the file, so several handles can share one log without overwriting each other. Delete
  // sharing lets the file be renamed or deleted while it is open.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error_message());
  return OutputFile(reinterpret_cast<std::intptr_t>(handle));
}

std::expected<OutputFile, std::string> OutputFile::duplicate() const {
  HANDLE copy = nullptr;
  // TRUE makes the copy inheritable like the first handle. Each of the two is closed by its own
  // OutputFile.
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(native_), GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(windows::last_error_message());
  }
  return OutputFile(reinterpret_cast<std::intptr_t>(copy));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : native_(std::exchange(other.native_, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this test, a self-move would close the handle and then keep its dead value.
  if (this != &other) {
    if (native_ != 0) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = std::exchange(other.native_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (native_ != 0) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

std::expected<ChildProcess, std::string> spawn_child(const SpawnRequest& launch) {
  windows::Request request;
  request.program = launch.program;
  request.arguments = launch.arguments;
  request.working_directory = launch.working_directory;
  request.added_environment = launch.added_environment;
  // The handles are only borrowed: the caller's OutputFile objects still own and close them. Null
  // means that no file was given for that stream.
  request.standard_output = launch.standard_output ? reinterpret_cast<HANDLE>(launch.standard_output->native()) : nullptr;
  request.standard_error = launch.standard_error ? reinterpret_cast<HANDLE>(launch.standard_error->native()) : nullptr;
  auto started = windows::start(request);
  if (!started) return std::unexpected(started.error());
  return ChildProcess(std::make_unique<ChildProcess::Impl>(std::move(*started)));
}

}  // namespace vardel::platform
