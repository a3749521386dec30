#pragma once
// The user or the system asking the process to end: SIGINT and SIGTERM on Linux; Ctrl+C,
// Ctrl+Break and the console closing on Windows (SetConsoleCtrlHandler).
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vardel::platform {

class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;  // stops watching
};

// Calls `handler` on a thread of its own at the first such request; later ones are left
// to it. One watch at a time. The error is the system's cause.
std::expected<std::unique_ptr<InterruptWatch>, std::string> on_interrupt(std::function<void()> handler);

}  // namespace vardel::platform
