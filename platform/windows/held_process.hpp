#pragma once
// A Windows process held open by its id.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vardel::platform {

// While it is held the id cannot pass to another process, so whatever is done through
// it reaches the process that was opened.
class HeldProcess {
 public:
  // Nothing when there is no such process or this user may not end it.
  static std::optional<HeldProcess> open(std::uint32_t pid);
  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&& other) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess();

  // Whether it still runs.
  bool running() const;
  // Ends it with exit code 1 unless it has ended already, then waits up to the limit
  // until it is gone (and its sockets with it). Failures are ignored.
  void end(std::chrono::milliseconds limit);

 private:
  explicit HeldProcess(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace vardel::platform
