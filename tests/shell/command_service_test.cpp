/*
 * Runs commands through CommandService on a worker pool, over a real application state in a data
 * root of the test's own. Calls return nothing directly: each answer comes to a callback on
 * another thread, and a promise hands it back to the test, which waits with a deadline. A rescan
 * hook counts what the service does after its calls. Closing is final: it disconnects, rescans,
 * answers, and from then on calls are refused through the same callback.
 */
#include "shell/command_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "store/storage.hpp"
#include "tests/support/data_root.hpp"

namespace vardel::shell {
namespace {

using nlohmann::json;

// Generous: a deadline for failure, never an expectation.
constexpr auto kDeadline = std::chrono::seconds(30);

class CommandServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_app_state(root.paths(), std::nullopt);
    ASSERT_TRUE(made) << made.error();
    state = *made;
    commands = std::make_unique<CommandService>(*state, workers);
  }

  // The answer of a call handed to the pool.
  CommandAnswer answer_of(std::string name, json args = json::object()) {
    // The callback holds the promise by reference. A missed deadline is recorded as a failure, but
    // get() still waits for the answer, so the promise is not destroyed ahead of it.
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    commands->submit(std::move(name), std::move(args),
                     [&answered](CommandAnswer got) { answered.set_value(std::move(got)); });
    EXPECT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    return answer.get();
  }

  // Members are destroyed from the last to the first: the pool, the service, the state, and then
  // the data root they work in.
  test_support::DataRoot root;
  std::shared_ptr<AppState> state;
  std::unique_ptr<CommandService> commands;
  // Ends first: the jobs still queued (a rescan) run while the service lives.
  WorkerPool workers;
};

// load_snapshot is the one command here whose prefix differs from its name. An unknown name is
// used as it stands.
TEST(CommandFailure, IsTheCommandsJobFailurePrefixAndTheCause) {
  struct Case {
    const char* command;
    const char* text;
  } cases[] = {
      {"load_snapshot", "snapshot task failed: disk on fire"},
      {"connect", "connect task failed: disk on fire"},
      {"set_connection_mode", "set_connection_mode task failed: disk on fire"},
      {"stop_share", "stop_share task failed: disk on fire"},
      {"no_such_command", "no_such_command task failed: disk on fire"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_failure(c.command, "disk on fire"), c.text);
}

TEST_F(CommandServiceTest, AnswersThroughTheCallbackAndRescansAfterEachCall) {
  std::promise<void> rescanned;
  std::atomic<int> rescans = 0;
  // Exactly the second rescan sets the promise, since setting it twice would throw. One of the two
  // calls fails, so a refused command must rescan as well.
  commands->rescan_with([&] {
    if (++rescans == 2) rescanned.set_value();
  });
  auto snapshot = answer_of("load_snapshot");
  ASSERT_TRUE(snapshot) << snapshot.error();
  auto unknown = answer_of("no_such_command");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown command `no_such_command`");
  EXPECT_EQ(rescanned.get_future().wait_for(kDeadline), std::future_status::ready);
}

TEST_F(CommandServiceTest, TheSessionsOwnCallsRunTheirCommands) {
  std::promise<CommandAnswer> switched;
  commands->set_connection_mode(store::ConnectionMode::tunnel,
                                [&switched](CommandAnswer answer) { switched.set_value(std::move(answer)); });
  auto answer = switched.get_future();
  ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
  auto mode = answer.get();
  ASSERT_TRUE(mode) << mode.error();
  // The settings are read from disk again, so the mode must have been saved and not just reported.
  auto settings = store::load_settings(root.paths());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->connection_mode, store::ConnectionMode::tunnel);

  std::promise<CommandAnswer> disconnected;
  // Nothing is connected at this point; disconnecting still succeeds.
  commands->disconnect([&disconnected](CommandAnswer answer) { disconnected.set_value(std::move(answer)); });
  auto done = disconnected.get_future();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  auto snapshot = done.get();
  ASSERT_TRUE(snapshot) << snapshot.error();
}

TEST_F(CommandServiceTest, OnceClosedEveryCallIsRefusedAndTheCloseRescansBeforeItAnswers) {
  std::atomic<int> rescans = 0;
  commands->rescan_with([&rescans] { ++rescans; });
  std::promise<int> closed;
  commands->close_with_disconnect([&](CommandAnswer answer) {
    EXPECT_TRUE(answer) << answer.error();
    // The count is read inside the callback: it is what had run when the answer came, so a rescan
    // that followed later would not be counted.
    closed.set_value(rescans.load());
  });
  auto rescans_at_close = closed.get_future();
  ASSERT_EQ(rescans_at_close.wait_for(kDeadline), std::future_status::ready);
  EXPECT_GE(rescans_at_close.get(), 1);
  EXPECT_TRUE(commands->closed());
  // A refused call still gets its callback; otherwise this would wait out the deadline.
  auto refused = answer_of("load_snapshot");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Vardel is quitting");
}

}  // namespace
}  // namespace vardel::shell
