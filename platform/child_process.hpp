#pragma once
// A started child process, owned by whoever started it. Releasing the object closes
// the handles; it never stops the process (see stop_child_process in runtime/).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vardel::platform {

class ChildProcess {
 public:
  class Impl;  // platform-specific handles
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // Process id as the operating system reports it.
  std::uint32_t pid() const;
  // Asks without waiting: true once the process has ended; an error when the
  // question itself fails.
  std::expected<bool, std::string> has_exited();
  // Ends the process itself (exit code 1 where the platform has one).
  std::expected<void, std::string> terminate();
  // Waits without a time limit; failures are ignored by the callers.
  void wait();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::platform
