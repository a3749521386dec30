#pragma once
// The runtime lock: one mutex around RuntimeState that becomes unusable ("poisoned")
// when a holder leaves its scope by an exception. Every later take answers
// "runtime lock poisoned" and leaves the state untouched.
#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/snapshot/runtime_state.hpp"

namespace vardel::runtime {

inline constexpr std::string_view kRuntimeLockPoisoned = "runtime lock poisoned";

class RuntimeLock;

// Access to the state while the lock is held. Leaving the guard's scope by an
// exception poisons the lock.
class RuntimeGuard {
 public:
  RuntimeGuard(RuntimeGuard&& other) noexcept;
  RuntimeGuard& operator=(RuntimeGuard&&) = delete;
  RuntimeGuard(const RuntimeGuard&) = delete;
  ~RuntimeGuard();

  RuntimeState& operator*() const { return *state_; }
  RuntimeState* operator->() const { return state_; }

 private:
  friend class RuntimeLock;
  RuntimeGuard(RuntimeLock& owner, std::unique_lock<std::mutex> lock);

  RuntimeLock* owner_;
  std::unique_lock<std::mutex> lock_;
  RuntimeState* state_;
  int exceptions_at_entry_;
};

class RuntimeLock {
 public:
  RuntimeLock() = default;
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;

  // Waits for the lock; "runtime lock poisoned" once a holder failed.
  std::expected<RuntimeGuard, std::string> lock();

  bool poisoned() const { return poisoned_.load(); }
  // Marks the lock unusable, as a failed holder does.
  void poison() { poisoned_.store(true); }

 private:
  friend class RuntimeGuard;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  RuntimeState state_;
};

}  // namespace vardel::runtime
