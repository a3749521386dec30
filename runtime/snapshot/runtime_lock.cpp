/*
 * The guard carries the mutex and a pointer to the state, and its destructor decides whether the
 * lock stays usable. Poisoning happens in the destructor's body, before the mutex member is
 * released, so the next waiter is certain to see it.
 */
#include "runtime/snapshot/runtime_lock.hpp"

#include <exception>

namespace vardel::runtime {

// Counting exceptions at entry lets a guard created during an unwinding already under way end
// normally without poisoning.
RuntimeGuard::RuntimeGuard(RuntimeLock& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), state_(&owner.state_), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The emptied source has no owner, so its destructor cannot poison the lock.
RuntimeGuard::RuntimeGuard(RuntimeGuard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      state_(std::exchange(other.state_, nullptr)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

RuntimeGuard::~RuntimeGuard() {
  // Unwinding through the holder means the state may be half-changed.
  if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
    owner_->poison();
  }
}

std::expected<RuntimeGuard, std::string> RuntimeLock::lock() {
  if (poisoned()) return std::unexpected(std::string(kRuntimeLockPoisoned));
  std::unique_lock<std::mutex> held(mutex_);
  // Checked again because the previous holder may have failed while this caller waited.
  if (poisoned()) return std::unexpected(std::string(kRuntimeLockPoisoned));
  return RuntimeGuard(*this, std::move(held));
}

}  // namespace vardel::runtime
