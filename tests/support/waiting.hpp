#pragma once
// Waiting for a condition instead of for a fixed time.
#include <chrono>
#include <thread>

namespace vardel::test_support {

// Polls a condition every 20 ms, at most `limit` long; true once it holds. The limit
// only bounds a failing test: a passing one returns as soon as the condition holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vardel::test_support
