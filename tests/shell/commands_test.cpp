/*
 * Calls the shell's commands by name through invoke_command, as a client would, and checks three
 * things: the JSON snapshot that comes back, the exact error text, and what is on disk afterwards.
 * Each test has its own data root and state. Where a command must act on a live connection or
 * share, the test puts a real sleeping process into the runtime record under its lock, then lets
 * the command find it. The later tests cover broken files, a poisoned lock and many threads at
 * once.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "store/storage.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/files.hpp"
#include "tests/support/naming.hpp"

namespace vardel::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// The empty helperPeerId and the httpPort of 0 are there to be repaired: for id "a", saving turns
// them into "vardel-desktop-a" and 28167. The socksPort of 1090 is valid and must come back
// unchanged.
json profile_json(const std::string& id, const std::string& name) {
  return json{{"id", id},
              {"helperPeerId", ""},
              {"name", name},
              {"brokerBaseUrl", "https://broker.example"},
              {"clientToken", "token"},
              {"verifyTls", true},
              {"http2Ctl", false},
              {"http2Data", false},
              {"httpPort", 0},
              {"socksPort", 1090},
              {"httpTimeoutSeconds", 30},
              {"flushDelaySeconds", 0.05},
              {"idleRepollCtlSeconds", 1},
              {"idleRepollDataSeconds", 1},
              {"traceEnabled", false}};
}

// There is no protocol key on purpose: a share saved without one comes back as "socks".
json share_json(const std::string& id, int port = 1080) {
  return json{{"id", id},       {"name", "Office"},    {"listenHost", "127.0.0.1"},
              {"listenPort", port}, {"username", "user"}, {"password", "secret"}};
}

// Starts the test program itself with --sleep, so no outside program is needed. The program's main
// must know this flag and stay alive on it, or the tests would record a process that has already
// ended. The caller owns the child that is returned.
platform::ChildProcess spawn_sleeper() {
  auto self = platform::executable_path();
  auto child = platform::spawn_child(platform::SpawnRequest{self.value().string(), {"--sleep"}, std::nullopt, {}, nullptr, nullptr});
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_app_state(root.paths(), std::nullopt);
    ASSERT_TRUE(made) << made.error();
    state = *made;
  }

  // Writing the answer out and parsing it again gives a plain json value with just what a client
  // would receive. A failed command is recorded as a test failure and yields null, so the test
  // goes on to its next check.
  json call(std::string_view name, const json& args = json::object()) {
    auto answer = invoke_command(*state, name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    return answer ? json::parse(answer->dump()) : json();
  }

  // The reverse of call: an unexpected success is the failure, and gives an empty string, which
  // matches none of the expected texts.
  std::string call_error(std::string_view name, const json& args = json::object()) {
    auto answer = invoke_command(*state, name, args);
    EXPECT_FALSE(answer) << name;
    return answer ? std::string() : answer.error();
  }

  // Gives the ids in file order, while the profiles in a snapshot are sorted by name. Tests about
  // position must use this one.
  std::vector<std::string> profile_ids_on_disk() {
    std::vector<std::string> ids;
    auto profiles = store::load_profiles(state->paths);
    EXPECT_TRUE(profiles);
    for (const auto& p : profiles.value()) ids.push_back(p.id);
    return ids;
  }

  // Leaves the runtime as if a connect had succeeded: a live process, the profile, the ports, the
  // mode and the phase. The lock is held until the method returns, so the next command can take
  // it. The ASSERT leaves this method only, not the test that called it.
  void record_helper(const std::string& profile_id, store::ConnectionMode mode = store::ConnectionMode::proxy) {
    auto runtime = state->runtime.lock();
    ASSERT_TRUE(runtime);
    (*runtime)->helper.emplace(runtime::HelperProcess{
        {spawn_sleeper(), state->paths.logs_dir / "helper.log", state->paths.runtime_dir / "helper.pid"},
        profile_id,
        28167,
        21167,
        false,
        mode});
    (*runtime)->phase = runtime::ConnectionPhase::connected;
    (*runtime)->message = "Connected via x";
  }

  test_support::DataRoot root;
  std::shared_ptr<AppState> state;
};

// Order counts as well as content: a new command, or one that moves, has to be entered here at its
// place in the table.
TEST_F(Commands, TableListsTheElevenCommandsInRegistrationOrder) {
  std::vector<std::string_view> names(command_names().begin(), command_names().end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"load_snapshot", "save_profile", "delete_profile",
                                                  "set_selected_profile", "save_share", "delete_share",
                                                  "set_connection_mode", "connect", "disconnect", "start_share",
                                                  "stop_share"}));
  EXPECT_EQ(call_error("reboot"), "unknown command `reboot`");
}

// One bad call: the command, its arguments and the full text of the refusal. The label names the
// case in the test output.
struct ArgumentCase {
  const char* label;
  const char* command;
  json args;
  const char* error;
};

void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.label; }

class ArgumentErrors : public Commands, public ::testing::WithParamInterface<ArgumentCase> {};

// The config directory starts out empty and must stay so, which shows that arguments are checked
// before the command touches the store.
TEST_P(ArgumentErrors, StopTheCallBeforeAnythingRuns) {
  EXPECT_EQ(call_error(GetParam().command, GetParam().args), GetParam().error);
  EXPECT_TRUE(fs::is_empty(state->paths.config_dir)) << "no body ran, not even a snapshot";
}

// Works on a copy, so a complete profile or share can be passed in and one key dropped from it.
json without(json object, const char* key) {
  object.erase(key);
  return object;
}

// Two wordings are kept apart: "missing required key" is for an argument of the command itself,
// "missing field" for a field inside the profile or share object. A null profileId is an error for
// delete_profile, though set_selected_profile accepts null and reads it as no choice; that is
// tested further down.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    ::testing::Values(
        ArgumentCase{"save profile without profile", "save_profile", json::object(),
                     "invalid args `profile` for command `save_profile`: missing required key `profile`"},
        ArgumentCase{"profile without verify tls", "save_profile", json{{"profile", without(profile_json("a", "A"), "verifyTls")}},
                     "invalid args `profile` for command `save_profile`: missing field `verifyTls`"},
        ArgumentCase{"profile as array", "save_profile", json{{"profile", json::array()}},
                     "invalid args `profile` for command `save_profile`: invalid type: expected a profile object"},
        ArgumentCase{"delete profile id as number", "delete_profile", json{{"profileId", 5}},
                     "invalid args `profileId` for command `delete_profile`: invalid type for `profileId`: expected a string"},
        ArgumentCase{"delete profile id null", "delete_profile", json{{"profileId", nullptr}},
                     "invalid args `profileId` for command `delete_profile`: invalid type for `profileId`: expected a string"},
        ArgumentCase{"select profile id as boolean", "set_selected_profile", json{{"profileId", true}},
                     "invalid args `profileId` for command `set_selected_profile`: invalid type for `profileId`: expected a string"},
        ArgumentCase{"share without listen host", "save_share", json{{"share", without(share_json("s"), "listenHost")}},
                     "invalid args `share` for command `save_share`: missing field `listenHost`"},
        ArgumentCase{"share protocol in capitals", "save_share", json{{"share", [] { json s = share_json("s"); s["protocol"] = "HTTP"; return s; }()}},
                     "invalid args `share` for command `save_share`: unknown variant `HTTP` for `protocol`, expected one of `socks`, `http`"},
        ArgumentCase{"delete share without id", "delete_share", json::object(),
                     "invalid args `shareId` for command `delete_share`: missing required key `shareId`"},
        ArgumentCase{"mode in capitals", "set_connection_mode", json{{"mode", "Tunnel"}},
                     "invalid args `mode` for command `set_connection_mode`: unknown variant `Tunnel` for `mode`, expected one of `proxy`, `system`, `tunnel`"},
        ArgumentCase{"set mode without mode", "set_connection_mode", json::object(),
                     "invalid args `mode` for command `set_connection_mode`: missing required key `mode`"},
        ArgumentCase{"start share id as number", "start_share", json{{"shareId", 1}},
                     "invalid args `shareId` for command `start_share`: invalid type for `shareId`: expected a string"},
        ArgumentCase{"stop share without id", "stop_share", json::object(),
                     "invalid args `shareId` for command `stop_share`: missing required key `shareId`"}),
    vardel::test_support::CaseLabel());

TEST_F(Commands, SaveProfileAppendsReplacesInPlaceAndRepairs) {
  json first = call("save_profile", {{"profile", profile_json("a", "First")}});
  EXPECT_EQ(first["selectedProfileId"], "a") << "the first profile on an empty store is selected";
  EXPECT_EQ(first["profiles"][0]["helperPeerId"], "vardel-desktop-a");
  EXPECT_EQ(first["profiles"][0]["httpPort"], 28167);
  EXPECT_EQ(first["profiles"][0]["socksPort"], 1090);

  call("save_profile", {{"profile", profile_json("b", "Second")}});
  json renamed = call("save_profile", {{"profile", profile_json("a", "Zulu")}});
  // Saving "a" again replaces it where it stands. The file stays a, b, while the snapshot lists b
  // first, because "Second" sorts before "Zulu".
  EXPECT_EQ(profile_ids_on_disk(), (std::vector<std::string>{"a", "b"})) << "stays at its position";
  EXPECT_EQ(renamed["selectedProfileId"], "a") << "a second save does not move the selection";
  EXPECT_EQ(renamed["profiles"][0]["name"], "Second") << "display order is by name";
  EXPECT_EQ(renamed["profiles"][1]["name"], "Zulu");
  // The repaired values must be in the file too, not only in the answer.
  std::string text = read_file(state->paths.profiles_file);
  EXPECT_NE(text.find("\"helperPeerId\": \"vardel-desktop-a\""), std::string::npos);
  EXPECT_NE(text.find("\"httpPort\": 28167"), std::string::npos);
}

TEST_F(Commands, InvalidProfileOrShareChangesNoFile) {
  call("save_profile", {{"profile", profile_json("a", "A")}});
  call("save_share", {{"share", share_json("s")}});
  // The three files are read after one good save of each kind, so there is real content that a
  // refused call could damage.
  std::string profiles = read_file(state->paths.profiles_file);
  std::string settings = read_file(state->paths.settings_file);
  std::string shares = read_file(state->paths.shares_file);

  // Blank text counts as missing, for the name and for the id. The id "../t" is refused because
  // share ids become part of file names, such as share-s1.log. In the last case "A" is the
  // profile's name while its id is "a", so selection goes by the exact id.
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"save_profile", {{"profile", profile_json("b", "   ")}}, "profile name is required"},
      {"save_profile", {{"profile", profile_json(" ", "B")}}, "profile id is required"},
      {"save_share", {{"share", share_json("t", 0)}}, "share port must be greater than zero"},
      {"save_share", {{"share", share_json("../t")}}, "share id contains characters that cannot be used in a file name"},
      {"set_selected_profile", {{"profileId", "nobody"}}, "selected profile does not exist"},
      {"set_selected_profile", {{"profileId", "A"}}, "selected profile does not exist"},
  };
  // Compared after each call, so a failure points at the command that wrote something.
  for (const auto& c : cases) {
    EXPECT_EQ(call_error(c.command, c.args), c.error);
    EXPECT_EQ(read_file(state->paths.profiles_file), profiles);
    EXPECT_EQ(read_file(state->paths.settings_file), settings);
    EXPECT_EQ(read_file(state->paths.shares_file), shares);
  }
}

TEST_F(Commands, SelectionFollowsTheStoredOrder) {
  // The names are chosen so that the two orders differ: the file holds z, y, while by name "Why"
  // would come before "Zed". Falling back to z therefore proves that the stored order decides.
  call("save_profile", {{"profile", profile_json("z", "Zed")}});
  call("save_profile", {{"profile", profile_json("y", "Why")}});
  EXPECT_EQ(call("set_selected_profile", {{"profileId", "y"}})["selectedProfileId"], "y");
  // A null id and a missing id must act alike. Selecting y first in each round makes the fall back
  // to z a visible change.
  for (json args : {json{{"profileId", nullptr}}, json::object()}) {
    call("set_selected_profile", {{"profileId", "y"}});
    json snapshot = call("set_selected_profile", args);
    EXPECT_EQ(snapshot["selectedProfileId"], "z") << args.dump();
    EXPECT_EQ(store::load_settings(state->paths)->selected_profile_id, "z");
  }
  // Deleting the selected profile moves the selection to the first one left, here y. Deleting the
  // last leaves null, and the file is written as an empty array, not removed.
  json deleted = call("delete_profile", {{"profileId", "z"}});
  EXPECT_EQ(deleted["selectedProfileId"], "y");
  deleted = call("delete_profile", {{"profileId", "y"}});
  EXPECT_TRUE(deleted["selectedProfileId"].is_null());
  EXPECT_EQ(read_file(state->paths.profiles_file), "[]");
}

TEST_F(Commands, DeletingAnUnknownProfileRewritesTheFilesNormalized) {
  // Written by hand in compact form with httpPort 0, and with a selected profile that does not
  // exist. Deleting an unknown id is not an error: both files are still loaded, repaired and
  // written back.
  write_file(state->paths.profiles_file, "[" + [] { json p = profile_json("a", "A"); return p.dump(); }() + "]");
  write_file(state->paths.settings_file, R"({"selectedProfileId":"gone","connectionMode":"system"})");
  json snapshot = call("delete_profile", {{"profileId", "unknown"}});
  EXPECT_EQ(snapshot["profiles"].size(), 1u);
  EXPECT_NE(read_file(state->paths.profiles_file).find("\"httpPort\": 28167"), std::string::npos);
  // The whole text is compared: indent of two spaces, this order of keys and no newline at the
  // end. The selection "gone" becomes "a", the only profile, and the mode stays "system".
  EXPECT_EQ(read_file(state->paths.settings_file),
            "{\n  \"selectedProfileId\": \"a\",\n  \"connectionMode\": \"system\"\n}");
}

TEST_F(Commands, DeletingTheConnectedProfileDisconnectsOthersStayUp) {
  call("save_profile", {{"profile", profile_json("a", "A")}});
  call("save_profile", {{"profile", profile_json("b", "B")}});
  record_helper("a");

  // The helper belongs to "a", so deleting "b" must leave both the phase and the process alone.
  json other = call("delete_profile", {{"profileId", "b"}});
  EXPECT_EQ(other["connection"]["phase"], "connected");
  EXPECT_EQ(other["connection"]["activeProfileId"], "a");
  EXPECT_TRUE(other["connection"]["helperPid"].is_number());

  // A state file of the helper, put there so the test can see that the disconnect also clears it
  // away.
  write_file(state->paths.runtime_dir / "helper-listen-state.json", "{}");
  json connected = call("delete_profile", {{"profileId", "a"}});
  EXPECT_EQ(connected["connection"]["phase"], "disconnected");
  EXPECT_EQ(connected["connection"]["message"], "Disconnected");
  EXPECT_TRUE(connected["connection"]["activeProfileId"].is_null());
  EXPECT_TRUE(connected["connection"]["helperPid"].is_null());
  EXPECT_TRUE(connected["profiles"].empty());
  EXPECT_FALSE(fs::exists(state->paths.runtime_dir / "helper-listen-state.json"));
}

TEST_F(Commands, ModeChangesApplyToTheNextConnectOnly) {
  call("save_profile", {{"profile", profile_json("a", "A")}});
  record_helper("a", store::ConnectionMode::proxy);
  json snapshot = call("set_connection_mode", {{"mode", "tunnel"}});
  EXPECT_EQ(snapshot["connectionMode"], "tunnel");
  // The new mode is stored at the top level of the snapshot, while the connection still reports
  // the mode its helper was started with.
  EXPECT_EQ(snapshot["connection"]["mode"], "proxy");
  EXPECT_EQ(snapshot["connection"]["phase"], "connected");
  EXPECT_EQ(snapshot["selectedProfileId"], "a");
  // No command ends the helper in this test, so it is done by hand under the lock: ask the process
  // to end, wait for it, and only then drop the record that owns it.
  auto runtime = state->runtime.lock();
  ASSERT_TRUE(runtime);
  (void)(*runtime)->helper->child.terminate();
  (*runtime)->helper->child.wait();
  (*runtime)->helper.reset();
}

TEST_F(Commands, SharesAreReplacedInPlaceAndDeletingARunningShareStopsIt) {
  call("save_share", {{"share", share_json("s1", 1081)}});
  call("save_share", {{"share", share_json("s2", 1082)}});
  // Saving s1 again with port 1091 must change the first entry and add none: still two shares, s1
  // in front.
  json replaced = call("save_share", {{"share", share_json("s1", 1091)}});
  ASSERT_EQ(replaced["shares"].size(), 2u);
  EXPECT_EQ(replaced["shares"][0]["listenPort"], 1091);
  EXPECT_EQ(replaced["shares"][0]["protocol"], "socks");
  {
    // The block ends the lock's life before the next call. load_snapshot takes the same lock, so
    // holding it here would block the test.
    auto runtime = state->runtime.lock();
    ASSERT_TRUE(runtime);
    (*runtime)->running_shares.emplace(
        "s1", runtime::ShareProcess{{spawn_sleeper(), state->paths.logs_dir / "share-s1.log",
                                     state->paths.runtime_dir / "share-s1.pid"},
                                    "127.0.0.1",
                                    1091});
  }
  json running = call("load_snapshot");
  EXPECT_EQ(running["shareStatuses"][0]["running"], true);
  EXPECT_EQ(running["shareStatuses"][0]["message"], "Sharing");
  EXPECT_TRUE(running["shareStatuses"][0]["pid"].is_number());

  json deleted = call("delete_share", {{"shareId", "s1"}});
  ASSERT_EQ(deleted["shares"].size(), 1u);
  EXPECT_EQ(deleted["shares"][0]["id"], "s2");
  // The guard is a temporary, released at the end of this statement, so the command on the next
  // line can lock again.
  EXPECT_EQ(state->runtime.lock().value()->running_shares.size(), 0u);
  // An unknown share id is no error; the one share left is untouched.
  EXPECT_EQ(call("delete_share", {{"shareId", "nothing"}})["shares"].size(), 1u);
}

TEST_F(Commands, StoreErrorsReachTheCallerUnchanged) {
  // Valid JSON, but an object where an array of shares is expected, so the parser accepts it and
  // the check of its shape fails.
  write_file(state->paths.shares_file, "{}");
  std::string expected =
      "failed to parse " + test_support::native(state->paths.shares_file) + ": invalid type: expected an array of shares";
  EXPECT_EQ(call_error("load_snapshot"), expected);
  EXPECT_EQ(call_error("save_share", {{"share", share_json("s")}}), expected);
  // Saving a profile does not need the shares, so the file of profiles is written first. The error
  // comes only when the snapshot for the answer reads the shares.
  EXPECT_EQ(call_error("save_profile", {{"profile", profile_json("a", "A")}}), expected) << "fails at the snapshot";
  EXPECT_EQ(profile_ids_on_disk(), std::vector<std::string>{"a"}) << "earlier steps keep their effect";
}

TEST_F(Commands, APoisonedRuntimeLockFailsEveryCommandThatBuildsASnapshot) {
  call("save_profile", {{"profile", profile_json("a", "A")}});
  // From here on taking the runtime lock fails. The profile "a" was saved before, so there is
  // something on disk that delete_profile could remove.
  state->runtime.poison();
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"load_snapshot", json::object()},
      {"save_profile", {{"profile", profile_json("b", "B")}}},
      {"delete_profile", {{"profileId", "a"}}},
      {"set_selected_profile", {{"profileId", "a"}}},
      {"save_share", {{"share", share_json("s")}}},
      {"delete_share", {{"shareId", "s"}}},
      {"set_connection_mode", {{"mode", "system"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call_error(c.command, c.args), "runtime lock poisoned") << c.command;
  // The two commands fail at different points. save_profile has written "b" before its snapshot
  // needs the lock, so "b" is there; delete_profile needs the lock before it changes the file, so
  // "a" is still there too.
  EXPECT_EQ(profile_ids_on_disk(), (std::vector<std::string>{"a", "b"})) << "delete_profile stopped at the lock";
}

// Commands load a file, change it and write it back. If two of them overlapped, the later write
// would drop the entry of the earlier one. All the threads share one state and use different ids,
// so every entry has to be there at the end.
TEST_F(Commands, ConcurrentCommandsLoseNoWrite) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The state and
    // the counter are shared by reference, which the join below keeps valid.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
        // Failures are counted in an atomic and checked once after the join. Thread 3 in round 2
        // saves the profile "p3-2" and the share "sp3-2".
        if (!invoke_command(*state, "save_profile", {{"profile", profile_json(id, id)}})) ++failures;
        if (!invoke_command(*state, "save_share", {{"share", share_json("s" + id)}})) ++failures;
        if (!invoke_command(*state, "load_snapshot", json::object())) ++failures;
        // Odd threads ask for system, even ones for tunnel. This writes the settings file that
        // also holds the selected profile, so the two kinds of change compete for it.
        if (!invoke_command(*state, "set_connection_mode", {{"mode", t % 2 ? "system" : "tunnel"}})) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  json snapshot = call("load_snapshot");
  // 8 threads with 5 rounds each make 40 profiles and 40 shares; a smaller number means a lost
  // write.
  EXPECT_EQ(snapshot["profiles"].size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(snapshot["shares"].size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The first profile saved was selected, and none of the later mode changes may wipe that out.
  EXPECT_FALSE(snapshot["selectedProfileId"].is_null());
}

}  // namespace
}  // namespace vardel::shell
