/*
 * Runs one callback for the first Ctrl+C, Ctrl+Break or console close after on_interrupt. Windows
 * calls in on a thread of its own, so the callback is kept under handler_lock, and destroying the
 * watch waits for a running callback.
 */
#include "platform/interrupts.hpp"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/windows/text.hpp"

namespace vardel::platform {

namespace {

std::mutex handler_lock;
std::function<void()> interrupt_handler;
std::atomic<bool> interrupted = false;

BOOL WINAPI on_console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      // A repeat still answers TRUE, since FALSE would pass it to the default handler, which ends
      // the process.
      if (interrupted.exchange(true)) return TRUE;
      std::lock_guard hold(handler_lock);
      if (interrupt_handler) interrupt_handler();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class ConsoleWatch final : public InterruptWatch {
 public:
  ~ConsoleWatch() override {
    SetConsoleCtrlHandler(on_console_control, FALSE);
    std::lock_guard hold(handler_lock);
    interrupt_handler = nullptr;
  }
};

}  // namespace

std::expected<std::unique_ptr<InterruptWatch>, std::string> on_interrupt(std::function<void()> handler) {
  {
    std::lock_guard hold(handler_lock);
    interrupt_handler = std::move(handler);
    // Reset, so that a later watch gets its own first event.
    interrupted = false;
  }
  if (!SetConsoleCtrlHandler(on_console_control, TRUE)) return std::unexpected(windows::last_error_message());
  return std::make_unique<ConsoleWatch>();
}

}  // namespace vardel::platform
