// The advisory lock on a whole file: one holder at a time, let go when the holder goes,
// and never kept by a child the holder started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/file_lock.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::platform {
namespace {

using vardel::test_support::TempDir;

// Takes locks with try_lock_file and lock_file_within and checks who is refused, and why, as the
// owning FileLock is moved, reset or destroyed. A refusal carries a cause and a held_elsewhere
// flag, which separates a lock in use from a file that cannot be opened. Tests that must let go at
// a chosen moment keep the lock in an optional and reset it. A sleeping child shows that a started
// process does not prolong the lock.
std::string report_fixture() { return display_path(vardel::test_support::native_build_path(REPORT_FIXTURE)); }

// Ends the child however the test ends.
struct Ended {
  ChildProcess& child;
  ~Ended() {
    (void)child.terminate();
    // Waiting after the kill makes sure that the child is gone before the test goes on.
    child.wait();
  }
};

TEST(FileLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir folder;
  const auto path = folder.path() / "instance.lock";
  std::optional<FileLock> first;
  {
    auto taken = try_lock_file(path);
    ASSERT_TRUE(taken) << taken.error().cause;
    // Moving the lock out leaves `first` as its sole owner once the block ends.
    first = std::move(*taken);
  }
  auto second = try_lock_file(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere) << second.error().cause;

  // A moved lock is still the one lock.
  FileLock moved = std::move(*first);
  // This destroys the object that was moved from, which must not release the lock that `moved` now
  // owns.
  first.reset();
  EXPECT_FALSE(try_lock_file(path));

  { FileLock gone = std::move(moved); }
  auto third = try_lock_file(path);
  EXPECT_TRUE(third) << third.error().cause;
}

TEST(FileLock, AChildStartedWhileItIsHeldDoesNotKeepIt) {
  TempDir folder;
  const auto path = folder.path() / "instance.lock";
  std::optional<FileLock> held;
  {
    auto taken = try_lock_file(path);
    ASSERT_TRUE(taken) << taken.error().cause;
    held = std::move(*taken);
  }
  auto child = spawn_child(SpawnRequest{.program = report_fixture(), .arguments = {"sleep", "60"}});
  ASSERT_TRUE(child) << child.error();
  // Declared after `child`, so it is destroyed first, while the reference is still valid.
  Ended ended{*child};
  held.reset();
  auto running = child->has_exited();
  // The child must still be running here, or the free lock would prove nothing about inheritance.
  ASSERT_TRUE(running && !*running);
  auto again = try_lock_file(path);
  EXPECT_TRUE(again) << "the child still holds the lock: " << again.error().cause;
}

TEST(FileLock, AWaitTakesTheLockOnceItsHolderLetsGo) {
  TempDir folder;
  const auto path = folder.path() / "instance.lock";
  auto held = try_lock_file(path);
  ASSERT_TRUE(held) << held.error().cause;
  std::optional<FileLock> holder = std::move(*held);
  std::atomic<bool> waiting{false};
  auto waiter = std::async(std::launch::async, [&] {
    // Set just before the call, so the waiter may reach the lock before or after the release, and
    // must get it either way.
    waiting = true;
    return lock_file_within(path, std::chrono::minutes(2));
  });
  ASSERT_TRUE(vardel::test_support::eventually([&] { return waiting.load(); }));
  holder.reset();
  // One minute is less than the waiter's own two, so a ready result cannot come from its time
  // running out.
  ASSERT_EQ(waiter.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  auto taken = waiter.get();
  ASSERT_TRUE(taken) << taken.error().cause;
  EXPECT_FALSE(try_lock_file(path)) << "the waiter holds it now";
}

TEST(FileLock, AWaitThatOutlastsItsLimitIsRefusedAsHeldElsewhere) {
  TempDir folder;
  const auto path = folder.path() / "instance.lock";
  auto held = try_lock_file(path);
  ASSERT_TRUE(held) << held.error().cause;
  auto refused = lock_file_within(path, std::chrono::milliseconds(200));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().held_elsewhere) << refused.error().cause;
  // A folder that does not exist is no lock to wait for, so the error must not claim a holder.
  auto missing = lock_file_within(folder.path() / "missing folder" / "instance.lock", std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().held_elsewhere);
}

TEST(FileLock, AFileThatCannotBeOpenedIsNoHeldLock) {
  TempDir folder;
  auto refused = try_lock_file(folder.path() / "missing folder" / "instance.lock");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().held_elsewhere);
  EXPECT_FALSE(refused.error().cause.empty());
}

}  // namespace
}  // namespace vardel::platform
