// The host's watch over its sidecars: process descriptors in the main loop notice an
// end at once and leave the exit status to the child's owner; the status refresh then
// runs without any page asking for a snapshot. Sidecars are played by `sleep`; every
// end is a SIGKILL from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <glib.h>

#include "platform/child_process.hpp"
#include "platform/linux/process_descriptor.hpp"
#include "runtime/snapshot/runtime_state.hpp"
#include "shell/app_state.hpp"
#include "shell/command_service.hpp"
#include "shell/session/linux/child_watch.hpp"
#include "shell/session/linux/session_watch.hpp"
#include "shell/worker_pool.hpp"
#include "tests/support/data_root.hpp"

namespace vardel::shell::session {
namespace {

using namespace std::chrono_literals;

platform::ChildProcess sleeper() {
  auto child = platform::spawn_child(platform::SpawnRequest{"sleep", {"120"}, std::nullopt, {}, nullptr, nullptr});
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// Ends a sleeper on every path out of a test.
struct Reaped {
  platform::ChildProcess& child;
  ~Reaped() {
    (void)child.terminate();
    child.wait();
  }
};

// Runs the default main loop until `done` holds or 20 s passed.
template <typename Condition>
bool run_main_loop_until(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

WatchedChild watched(platform::ChildProcess& child) {
  auto descriptor = platform::open_process_descriptor(child.pid());
  if (!descriptor) throw std::runtime_error(descriptor.error());
  return WatchedChild{child.pid(), std::move(*descriptor)};
}

TEST(ChildWatch, AnEndIsReportedOnceAndTheExitStatusStaysWithTheOwner) {
  auto child = sleeper();
  Reaped guard{child};
  std::vector<std::uint32_t> ended;
  ChildWatch watch{[&ended](std::uint32_t pid) { ended.push_back(pid); }};
  std::vector<WatchedChild> list;
  list.push_back(watched(child));
  watch.watch(std::move(list));
  ASSERT_EQ(watch.watched(), 1u);

  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
  ASSERT_TRUE(run_main_loop_until([&] { return !ended.empty(); }));
  EXPECT_EQ(ended, std::vector<std::uint32_t>{child.pid()});
  EXPECT_EQ(watch.watched(), 0u);
  auto exited = child.has_exited();
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_TRUE(*exited);
  EXPECT_EQ(child.exit_code(), 128 + SIGKILL) << "the watch must not reap the child";
}

TEST(ChildWatch, AChildNoLongerListedIsNotReportedAndOneAlreadyGoneIsReportedAtOnce) {
  auto kept = sleeper();
  Reaped kept_guard{kept};
  auto dropped = sleeper();
  Reaped dropped_guard{dropped};
  std::vector<std::uint32_t> ended;
  ChildWatch watch{[&ended](std::uint32_t pid) { ended.push_back(pid); }};
  std::vector<WatchedChild> both;
  both.push_back(watched(kept));
  both.push_back(watched(dropped));
  watch.watch(std::move(both));

  std::vector<WatchedChild> again;
  again.push_back(watched(kept));  // already watched: keeps its first watch
  again.push_back(WatchedChild{4'000'000'000u, nullptr});
  watch.watch(std::move(again));
  EXPECT_EQ(ended, std::vector<std::uint32_t>{4'000'000'000u});
  EXPECT_EQ(watch.watched(), 1u);

  ASSERT_EQ(::kill(static_cast<pid_t>(dropped.pid()), SIGKILL), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(kept.pid()), SIGKILL), 0);
  ASSERT_TRUE(run_main_loop_until([&] { return ended.size() == 2; }));
  EXPECT_EQ(ended.back(), kept.pid());
}

TEST(SessionWatch, AHelperThatEndsIsRefreshedWithoutASnapshotAndReportedOnce) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  test_support::DataRoot root;
  auto state = make_app_state(root.paths(), std::nullopt);
  ASSERT_TRUE(state) << state.error();
  std::uint32_t helper_pid = 0;
  {
    auto guard = (*state)->runtime.lock();
    ASSERT_TRUE(guard);
    runtime::HelperProcess helper{sleeper()};
    helper.profile_id = "profile-1";
    helper.log_path = root.paths().logs_dir / "helper.log";
    helper.pid_path = root.paths().runtime_dir / "helper.pid";
    helper_pid = helper.child.pid();
    (*guard)->helper.emplace(std::move(helper));
    (*guard)->phase = runtime::ConnectionPhase::connected;
  }
  WorkerPool workers;
  CommandService commands{**state, workers};
  std::vector<runtime::UnexpectedEnd> ended;
  SessionWatch session{*state, commands, [&ended](const std::vector<runtime::UnexpectedEnd>& ends) {
                         ended.insert(ended.end(), ends.begin(), ends.end());
                       }};
  session.rescan();
  // The watch starts when the main loop takes the rescan's list.
  ASSERT_TRUE(run_main_loop_until([&] { return session.rounds_taken() == 1; }));
  EXPECT_TRUE(ended.empty());

  ASSERT_EQ(::kill(static_cast<pid_t>(helper_pid), SIGKILL), 0);
  // The refresh hands the main loop its round after the end.
  ASSERT_TRUE(run_main_loop_until([&] { return session.rounds_taken() == 2; }));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kind, runtime::SidecarKind::helper);
  EXPECT_EQ(ended[0].message, "Helper exited unexpectedly");
  {
    auto guard = (*state)->runtime.lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE((*guard)->helper.has_value()) << "the record is cleared with no page polling";
    EXPECT_EQ((*guard)->phase, runtime::ConnectionPhase::error);
  }
  session.rescan();
  ASSERT_TRUE(run_main_loop_until([&] { return session.rounds_taken() == 3; }));
  EXPECT_EQ(ended.size(), 1u) << "an end is reported once";
}

}  // namespace
}  // namespace vardel::shell::session
