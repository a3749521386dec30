/*
 * Sends requests as single lines of JSON and checks the answers, each an object with the request's
 * id and either "ok" or "error". Two tests pass one line at a time to answer_request_line through
 * the fixture's own service. The last one runs serve_stdio over string streams, with a pool and a
 * service built for each round on the same application state. What one round stores is therefore
 * still there in the next.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "shell/app_state.hpp"
#include "shell/command_service.hpp"
#include "shell/stdio_transport.hpp"
#include "shell/worker_pool.hpp"
#include "store/storage.hpp"
#include "tests/support/nested_text.hpp"
#include "tests/support/data_root.hpp"

namespace vardel::shell {
namespace {

using nlohmann::json;

class StdioTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_app_state(root.paths(), std::nullopt);
    ASSERT_TRUE(made) << made.error();
    state = *made;
    // The service is built on *state, so this has to follow the assignment above. It is held in an
    // optional because there is no state to build it from until SetUp runs.
    commands.emplace(*state, workers);
  }
  // json::parse throws on anything but one complete JSON value, so a malformed answer fails the
  // test here.
  json answer(const std::string& line) { return json::parse(answer_request_line(*commands, line)); }

  test_support::DataRoot root;
  std::shared_ptr<AppState> state;
  std::optional<CommandService> commands;
  WorkerPool workers;  // ends first: what it still runs may use the service
};

TEST_F(StdioTransport, AnswersEachRequestWithItsIdAndTheSnapshotOrTheError) {
  struct Case {
    const char* line;
    // Compared as JSON, so the type counts too: 1 must come back as a number and "a" as a string.
    // nullptr becomes JSON null, expected when the request has no id or is not an object.
    json id;
    const char* error;  // nullptr: a snapshot is expected
  };
  const Case cases[] = {
      {R"({"id": 1, "cmd": "load_snapshot"})", 1, nullptr},
      {R"({"id": "a", "cmd": "load_snapshot", "args": {}})", "a", nullptr},
      {R"({"cmd": "load_snapshot"})", nullptr, nullptr},
      {R"({"id": 2, "cmd": "set_connection_mode", "args": {"mode": "TUNNEL"}})", 2,
       "invalid args `mode` for command `set_connection_mode`: unknown variant `TUNNEL` for `mode`, expected one of "
       "`proxy`, `system`, `tunnel`"},
      {R"({"id": 3, "cmd": "set_selected_profile", "args": {"profileId": "none"}})", 3,
       "selected profile does not exist"},
      {R"({"id": 4, "cmd": "launch"})", 4, "unknown command `launch`"},
      {R"({"id": 5})", 5, "invalid request: `cmd` must be a command name"},
      {R"({"id": 6, "cmd": 7})", 6, "invalid request: `cmd` must be a command name"},
      {R"([1, 2])", nullptr, "invalid request: expected one JSON object per line"},
      {R"(not json)", nullptr, "invalid request: expected one JSON object per line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    json got = answer(c.line);
    EXPECT_EQ(got["id"], c.id);
    if (c.error == nullptr) {
      // Asked with contains() first, because operator[] on a non-const json would itself add the
      // missing key.
      ASSERT_TRUE(got.contains("ok"));
      EXPECT_EQ(got["ok"]["connection"]["phase"], "disconnected");
      EXPECT_FALSE(got.contains("error"));
    } else {
      EXPECT_EQ(got["error"], c.error);
      EXPECT_FALSE(got.contains("ok"));
    }
  }
}

using vardel::test_support::nested;

TEST_F(StdioTransport, RefusesNestingDeeperThanTheBoundBeforeAnythingRuns) {
  // The cases keep pointers into this string, so it must outlive them unchanged.
  const std::string too_deep = "request refused: arrays and objects are nested deeper than 64 levels";
  struct Case {
    std::string line;
    const char* error;  // nullptr: a snapshot is expected
  };
  // The request object is level 1 and its args level 2.
  const Case cases[] = {
      {R"({"id":1,"cmd":"load_snapshot","args":{"a":)" + nested("[", "]", 62) + "}}", nullptr},
      {R"({"id":1,"cmd":"load_snapshot","args":{"a":)" + nested("[", "]", 63) + "}}", too_deep.c_str()},
      {R"({"id":1,"cmd":"load_snapshot","args":{"a":)" + nested("[", "]", 150000) + "}}", too_deep.c_str()},
      {R"({"id":1,"cmd":"load_snapshot","args":)" + nested("[", "]", 150000) + "}", too_deep.c_str()},
      {R"({"id":)" + nested("[", "]", 150000) + R"(,"cmd":"load_snapshot"})", too_deep.c_str()},
      {nested(R"({"a":)", "}", 150000, "0"), too_deep.c_str()},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, since some lines are hundreds of thousands long.
    SCOPED_TRACE(c.line.substr(0, 80));
    json got = answer(c.line);
    // 62 arrays below the two outer objects reach level 64 and pass; 63 reach level 65 and are
    // refused.
    if (c.error == nullptr) {
      EXPECT_EQ(got["id"], 1);
      EXPECT_EQ(got["ok"]["connection"]["phase"], "disconnected");
    } else {
      // The id is not read from a request that was refused while it was read.
      EXPECT_EQ(got["id"], nullptr);
      EXPECT_EQ(got["error"], c.error);
    }
  }
}

// With one worker every request waits for the one before; with many they overlap. Either
// way each line is answered once, and the session ends only after its last answer.
TEST_F(StdioTransport, ServesEveryLineUntilTheInputEndsSkippingBlankOnes) {
  for (const std::size_t workers : {std::size_t{1}, std::size_t{64}}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    std::istringstream input;
    std::string requests;
    // Ids 0 to 19, each request followed by an empty line that must bring no answer.
    for (int i = 0; i < 20; ++i) requests += R"({"id": )" + std::to_string(i) + R"(, "cmd": "load_snapshot"})" "\n\n";
    const bool one_worker = workers == 1;
    // The last request ends without a line feed and must still be served. Each round sets a
    // different mode, so the second cannot pass on the setting the first one stored.
    input.str(requests + R"({"id": "last", "cmd": "set_connection_mode", "args": {"mode": ")" +
              (one_worker ? "system" : "tunnel") + R"("}})");
    std::ostringstream output;
    WorkerPool pool{WorkerPool::Options{.max_threads = workers}};
    CommandService pool_commands{*state, pool};
    serve_stdio(pool_commands, input, output);

    std::istringstream lines(output.str());
    // Overlapping requests may be answered in any order, so ids are collected, not compared in
    // sequence. A multiset keeps duplicates: 21 entries here and 21 distinct ones below mean that
    // no id was answered twice.
    std::multiset<std::string> ids;
    std::string line;
    while (std::getline(lines, line)) {
      json got = json::parse(line);
      ids.insert(got["id"].dump());
      EXPECT_TRUE(got.contains("ok")) << line;
    }
    EXPECT_EQ(ids.size(), 21u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 21u);
    // dump() writes a string id with its quotes, hence the escaped ones here.
    EXPECT_TRUE(ids.contains("\"last\""));
    EXPECT_EQ(store::load_settings(state->paths)->connection_mode,
              one_worker ? store::ConnectionMode::system : store::ConnectionMode::tunnel);
  }
}

}  // namespace
}  // namespace vardel::shell
