/*
 * Checks when the lock guarding the runtime state becomes poisoned: leaving by an exception while
 * holding it does so, and a normal release does not.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime/snapshot/runtime_lock.hpp"

namespace vardel::runtime {
namespace {

TEST(RuntimeLock, ANormalReleaseKeepsItUsable) {
  RuntimeLock lock;
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    (*guard)->message = "kept";
  }
  auto again = lock.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->message, "kept");
  EXPECT_EQ((*again)->phase, ConnectionPhase::disconnected);
}

// The guard is destroyed during unwinding, after the message was half changed. Trying twice shows
// that a refused attempt does not clear the poison.
TEST(RuntimeLock, AHolderLeavingByAnExceptionPoisonsIt) {
  RuntimeLock lock;
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        ASSERT_TRUE(guard);
        (*guard)->message = "half-done";
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  for (int i = 0; i < 2; ++i) {
    auto later = lock.lock();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "runtime lock poisoned");
  }
}

TEST(RuntimeLock, AnExceptionThatDoesNotCrossTheHolderLeavesItUsable) {
  RuntimeLock lock;
  try {
    throw std::runtime_error("outside");
  } catch (...) {
    // Taken and released while an exception is being handled: not a failed holder.
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(lock.poisoned());
}

TEST(RuntimeLock, WaitersSeeThePoisonSetByTheHolderTheyWaitedFor) {
  RuntimeLock lock;
  std::string waited = "not run";
  // Declared outside the try block because destroying a thread that is still joinable would end
  // the program during unwinding.
  std::thread waiter;
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    waiter = std::thread([&] {
      auto taken = lock.lock();
      waited = taken ? "taken" : taken.error();
    });
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // Joining must wait until the guard is gone, or the waiter could never finish. It also makes
  // reading the text it wrote free of a race.
  waiter.join();
  EXPECT_EQ(waited, "runtime lock poisoned");
}

}  // namespace
}  // namespace vardel::runtime
