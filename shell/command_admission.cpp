/*
 * Counts running commands and refuses new ones after closing, both under one mutex, so an
 * admission is either counted before the close or refused.
 */
#include "shell/command_admission.hpp"

namespace vardel::shell {

std::optional<CommandAdmission::Ticket> CommandAdmission::admit() {
  std::lock_guard guard(lock_);
  if (closed_) return std::nullopt;
  ++running_;
  return std::optional<Ticket>{std::in_place, *this};
}

void CommandAdmission::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
}

bool CommandAdmission::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

void CommandAdmission::wait_until_idle() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [this] { return running_ == 0; });
}

void CommandAdmission::give_back() {
  std::lock_guard guard(lock_);
  // Waiters wait for zero, so earlier returns need no wake-up.
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace vardel::shell
