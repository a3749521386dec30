/*
 * Checks the snapshot that gathers stored records, runtime state and log tails into one JSON
 * answer. Each test seeds files in its own data root or fields behind the runtime lock, then
 * builds a snapshot and inspects the JSON, the files left on disk or both. Building takes the same
 * lock, so a test must let go of its guard first. Running sidecars are played by real child
 * processes, which the tests stop themselves before dropping their records.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "runtime/refresh/refresh.hpp"
#include "runtime/snapshot/snapshot.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "store/storage.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/files.hpp"
#include "tests/support/records.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::native;
using test_support::read_file;
using test_support::sample_profile;
using test_support::sample_share;
using test_support::write_file;

// Starts this same test binary with "--sleep", which its main function handles before GoogleTest
// is set up. A failed start throws because a function returning a value cannot use the ASSERT
// macros.
platform::ChildProcess spawn_sleeper() {
  auto self = platform::executable_path();
  auto child =
      platform::spawn_child(platform::SpawnRequest{self.value().string(), {"--sleep"}, std::nullopt, {}, nullptr, nullptr});
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// The result of terminate is ignored on purpose: even if it fails, the wait still ends, since a
// sleeper exits by itself after 60 seconds.
void stop(platform::ChildProcess& child) {
  (void)child.terminate();
  child.wait();
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Goes through text into plain nlohmann::json, which sorts its keys, so tests using this helper
  // cannot see the key order. A failed snapshot is recorded as a test failure and gives a null
  // value instead of being dereferenced.
  json snapshot_json() {
    auto snapshot = build_snapshot(paths, runtime);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? json::parse(to_json(*snapshot).dump()) : json();
  }
  // Members are initialised in the order of declaration, so the root has to come before the paths
  // taken from it.
  test_support::DataRoot root;
  store::StoragePaths paths = root.paths();
  RuntimeLock runtime;
};

// With nothing stored, every list is empty and every process field is null. The order is read from
// store::Json directly, without the snapshot_json helper, which would lose it.
TEST_F(SnapshotTest, FreshStartHasEveryKeyInOrder) {
  auto snapshot = build_snapshot(paths, runtime);
  ASSERT_TRUE(snapshot) << snapshot.error();
  store::Json j = to_json(*snapshot);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "selectedProfileId", "connectionMode", "profiles", "shares",
                                            "connection", "shareStatuses", "helperLogTail", "tunnelLogTail",
                                            "shareLogTails", "logsDir", "configDir"}));
  EXPECT_EQ(j["connection"].dump(2), R"({
  "phase": "disconnected",
  "mode": "proxy",
  "activeProfileId": null,
  "helperPid": null,
  "tunnelPid": null,
  "httpPort": null,
  "socksPort": null,
  "systemProxyEnabled": false,
  "tunnelActive": false,
  "tunnelInterfaceName": null,
  "message": ""
})");
  EXPECT_TRUE(j["selectedProfileId"].is_null());
  EXPECT_EQ(j["connectionMode"], "proxy");
  EXPECT_EQ(j["profiles"], store::Json::array());
  EXPECT_EQ(j["shares"], store::Json::array());
  EXPECT_EQ(j["shareStatuses"], store::Json::array());
  EXPECT_EQ(j["shareLogTails"], store::Json::array());
  EXPECT_EQ(j["helperLogTail"], "");
  EXPECT_EQ(j["tunnelLogTail"], "");
  EXPECT_EQ(j["logsDir"], native(paths.logs_dir));
  EXPECT_EQ(j["configDir"], native(paths.config_dir));
#ifdef _WIN32
  EXPECT_EQ(j["platform"].dump(), R"({"os":"windows","systemModeSupported":true,"tunnelModeSupported":true})");
#else
  // Support for the system mode depends on the desktop the test runs on, so only the type of that
  // value is checked.
  EXPECT_EQ(j["platform"]["os"], "linux");
  EXPECT_TRUE(j["platform"]["tunnelModeSupported"].get<bool>());
  EXPECT_TRUE(j["platform"]["systemModeSupported"].is_boolean());
#endif
  // Every snapshot writes the reconciled settings.
  EXPECT_EQ(read_file(paths.settings_file), "{\n  \"selectedProfileId\": null,\n  \"connectionMode\": \"proxy\"\n}");
}

// Sorting affects only what is listed. The stored file keeps its bytes, and the default selection
// follows stored order, which is why it is "1" (beta) although "Alpha" is listed first.
TEST_F(SnapshotTest, ProfilesAreListedByNameWhileTheFileKeepsStoredOrder) {
  ASSERT_TRUE(store::save_profiles(paths, {sample_profile("1", "beta"), sample_profile("2", "Alpha"),
                                           sample_profile("3", "alpha")}));
  std::string stored = read_file(paths.profiles_file);
  json j = snapshot_json();
  ASSERT_EQ(j["profiles"].size(), 3u);
  EXPECT_EQ(j["profiles"][0]["name"], "Alpha");
  EXPECT_EQ(j["profiles"][1]["name"], "alpha");
  EXPECT_EQ(j["profiles"][2]["name"], "beta");
  EXPECT_EQ(j["selectedProfileId"], "1") << "the first stored profile, not the first listed";
  EXPECT_EQ(read_file(paths.profiles_file), stored);
  // The expected profile takes the same trip through text, so both sides have their keys in the
  // same order.
  EXPECT_EQ(j["profiles"][0].dump(), json::parse(store::to_json(sample_profile("2", "Alpha")).dump()).dump());
}

// Only the selection that matches no profile is replaced, by the first stored one ("B"), while the
// mode "tunnel" survives. With no helper running, the connection reports the mode from the
// settings.
TEST_F(SnapshotTest, AStaleSelectionIsRepairedAndWrittenBack) {
  ASSERT_TRUE(store::save_profiles(paths, {sample_profile("first", "B"), sample_profile("second", "A")}));
  write_file(paths.settings_file, R"({"selectedProfileId":"deleted","connectionMode":"tunnel"})");
  json j = snapshot_json();
  EXPECT_EQ(j["selectedProfileId"], "first");
  EXPECT_EQ(j["connectionMode"], "tunnel");
  EXPECT_EQ(j["connection"]["mode"], "tunnel");
  EXPECT_EQ(read_file(paths.settings_file), "{\n  \"selectedProfileId\": \"first\",\n  \"connectionMode\": \"tunnel\"\n}");
}

// One share is only stored and the other also has a running process, so the two statuses can be
// compared in a single answer.
TEST_F(SnapshotTest, SharesCarryStatusAddressesAndLogTails) {
  store::SharedProxy wildcard = sample_share("s1");
  wildcard.listen_host = "0.0.0.0";
  wildcard.listen_port = 1080;
  store::SharedProxy fixed = sample_share("s2");
  fixed.listen_host = "192.168.1.20";
  fixed.listen_port = 3128;
  ASSERT_TRUE(store::save_shares(paths, {wildcard, fixed}));
  // Only "s2" gets a log, so "s1" must answer with an empty tail. The Windows line breaks here
  // come back as a plain "\n" between the lines.
  write_file(paths.logs_dir / "share-s2.log", "starting\r\ngateway started\r\n");
  write_file(paths.logs_dir / "helper.log", std::string("old\n") + "helper ready\n");
  write_file(paths.logs_dir / "tunnel.log", "x\n");
  // Points into the entry in running_shares, so it is valid only until that map is cleared at the
  // end.
  platform::ChildProcess* child = nullptr;
  {
    // The inner scope releases the lock before the snapshot is built, which would otherwise wait
    // for this very guard.
    auto state = runtime.lock();
    ASSERT_TRUE(state);
    auto [it, inserted] = (*state)->running_shares.emplace(
        "s2", ShareProcess{{spawn_sleeper(), paths.logs_dir / "share-s2.log", paths.runtime_dir / "share-s2.pid"},
                           "192.168.1.20",
                           3128});
    child = &it->second.child;
  }
  json j = snapshot_json();
  ASSERT_EQ(j["shareStatuses"].size(), 2u);
  const json& stopped = j["shareStatuses"][0];
  EXPECT_EQ(stopped["shareId"], "s1");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_TRUE(stopped["pid"].is_null());
  EXPECT_EQ(stopped["message"], "Stopped");
  EXPECT_EQ(stopped["listenHost"], "0.0.0.0");
  // A second address may be present, depending on the machine's route, so only the loopback entry
  // is looked for.
  EXPECT_NE(std::find(stopped["addresses"].begin(), stopped["addresses"].end(), "127.0.0.1:1080"),
            stopped["addresses"].end());
  const json& running = j["shareStatuses"][1];
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["pid"], child->pid());
  EXPECT_EQ(running["message"], "Sharing");
  EXPECT_EQ(running["addresses"], json::array({"192.168.1.20:3128"}));
  EXPECT_EQ(j["shareLogTails"], json::parse(R"([{"shareId":"s1","tail":""},
                                                {"shareId":"s2","tail":"starting\ngateway started"}])"));
  EXPECT_EQ(j["helperLogTail"], "old\nhelper ready");
  EXPECT_EQ(j["tunnelLogTail"], "x");
  // The sleeper is stopped through its own record, so this has to happen before the map is
  // cleared.
  auto state = runtime.lock();
  stop((*state)->running_shares.at("s2").child);
  (*state)->running_shares.clear();
}

// The settings say proxy and the helper says tunnel, so the expected mode can only have come from
// the helper.
TEST_F(SnapshotTest, ARecordedHelperAndTunnelFillTheConnectionStatus) {
  ASSERT_TRUE(store::save_settings(paths, {std::nullopt, store::ConnectionMode::proxy}));
  std::uint32_t helper_pid = 0, tunnel_pid = 0;
  {
    auto state = runtime.lock();
    ASSERT_TRUE(state);
    (*state)->helper.emplace(HelperProcess{{spawn_sleeper(), paths.logs_dir / "helper.log",
                                            paths.runtime_dir / "helper.pid"},
                                           "p1",
                                           18080,
                                           11080,
                                           true,
                                           store::ConnectionMode::tunnel});
    (*state)->tunnel.emplace(TunnelProcess{
        {spawn_sleeper(), paths.logs_dir / "tunnel.log", paths.runtime_dir / "tunnel.pid"},
        std::string(kTunnelAdapterName)});
    (*state)->phase = ConnectionPhase::connected;
    (*state)->message = "Connected via Work";
    // Copying the process ids while the lock is held lets the checks below run without touching
    // the shared state again.
    helper_pid = (*state)->helper->child.pid();
    tunnel_pid = (*state)->tunnel->child.pid();
  }
  json c = snapshot_json()["connection"];
  EXPECT_EQ(c["phase"], "connected");
  EXPECT_EQ(c["mode"], "tunnel") << "the helper's mode, not the settings'";
  EXPECT_EQ(c["activeProfileId"], "p1");
  EXPECT_EQ(c["helperPid"], helper_pid);
  EXPECT_EQ(c["tunnelPid"], tunnel_pid);
  EXPECT_EQ(c["httpPort"], 18080);
  EXPECT_EQ(c["socksPort"], 11080);
  EXPECT_EQ(c["systemProxyEnabled"], true);
  EXPECT_EQ(c["tunnelActive"], true);
  EXPECT_EQ(c["tunnelInterfaceName"], kTunnelAdapterName);
  EXPECT_EQ(c["message"], "Connected via Work");
  // Both sleepers are stopped before reset() destroys the objects that refer to them.
  auto state = runtime.lock();
  stop((*state)->tunnel->child);
  stop((*state)->helper->child);
  (*state)->tunnel.reset();
  (*state)->helper.reset();
}

// A leftover connected phase is corrected and its message replaced, whereas an error phase without
// a helper keeps both phase and message.
TEST_F(SnapshotTest, AConnectedPhaseWithoutAHelperBecomesDisconnected) {
  {
    auto state = runtime.lock();
    (*state)->phase = ConnectionPhase::connected;
    (*state)->message = "Connected via x";
  }
  json c = snapshot_json()["connection"];
  EXPECT_EQ(c["phase"], "disconnected");
  EXPECT_EQ(c["message"], "Disconnected");

  // This guard stays alive to the end of the test, so the second half calls refresh_runtime_status
  // directly. Building a snapshot here would wait for the lock this test already holds.
  auto state = runtime.lock();
  (*state)->phase = ConnectionPhase::error;
  (*state)->message = "helper failed";
  // The first star opens the lock result, and the second opens the guard inside it.
  RuntimeState& record = **state;
  refresh_runtime_status(record, paths);
  EXPECT_EQ(record.phase, ConnectionPhase::error) << "an error stays until the next connect or disconnect";
  EXPECT_EQ(record.message, "helper failed");
}

TEST_F(SnapshotTest, RecordFileAndLockFailuresAreTheAnswer) {
  runtime.poison();
  auto poisoned = build_snapshot(paths, runtime);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "runtime lock poisoned");

  // Poison lasts, so the file cases need a new lock or they would all give the first error.
  RuntimeLock fresh;
  // An empty profiles file is an error, unlike a missing one, which the fresh start accepts.
  write_file(paths.profiles_file, "");
  auto broken = build_snapshot(paths, fresh);
  ASSERT_FALSE(broken);
  // rfind with position 0 tests for a prefix, leaving the parser's own wording open.
  EXPECT_EQ(broken.error().rfind("failed to parse " + native(paths.profiles_file) + ": ", 0), 0u) << broken.error();
  // With the broken profiles file gone, the next failure can only come from the settings.
  fs::remove(paths.profiles_file);
  // Valid JSON that lacks a required field must fail too, and is not filled in with defaults.
  write_file(paths.settings_file, "{}");
  auto settings = build_snapshot(paths, fresh);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "failed to parse settings: missing field `connectionMode`");
}

}  // namespace
}  // namespace vardel::runtime
