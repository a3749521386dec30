// Shares for real: the built vardel-gateway in front of microsocks and tinyproxy
// (playing the helper's two ports), curl as the share's client, files in a fresh
// data root. Failure paths use small shell scripts as the gateway program.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "platform/processes.hpp"
#include "runtime/process/port_probe.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/shares/shares.hpp"
#include "runtime/snapshot/snapshot.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "tests/runtime/shares/support.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using store::ShareProtocol;
using vardel::test_support::eventually;

// Drives starting, stopping and deleting shares against real processes, partly through the command
// table and partly by calling start_share and stop_share directly. A share starts only from what
// is stored and only while the runtime state says connected, so a test first puts a helper record
// in place with connect and stores its shares with save. Results are then checked where they must
// agree: the runtime's running_shares, the processes and ports themselves, and the files in the
// data root. These timings poll every 50 ms for up to 5 s, about 100 looks at a starting gateway.
constexpr ShareTiming kQuick{.ready_timeout = 5s, .poll_interval = 50ms, .port_free_timeout = 3s};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_built_gateway();
    auto state = shell::make_app_state(root_.paths(), std::nullopt);
    ASSERT_TRUE(state.has_value()) << state.error();
    app_ = *state;
  }

  // Ends whatever the test left in the runtime state. With a poisoned lock there is no state to
  // reach and this step is skipped; the test that poisons the lock starts no process.
  void TearDown() override {
    if (auto state = app_->runtime.lock()) stop_everything(**state);
  }

  const store::StoragePaths& paths() const { return root_.paths(); }

  // Has to come before the start, which looks the share up by id among the stored ones. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void save(const std::vector<store::SharedProxy>& shares) {
    ASSERT_TRUE(store::save_shares(paths(), shares).has_value());
  }

  // Sets the connected state by hand instead of running the connect command. The helper is moved
  // into the runtime state, so a test that needs its pid or ports afterwards must copy them first.
  void connect(HelperProcess helper) {
    auto state = app_->runtime.lock();
    ASSERT_TRUE(state.has_value());
    (*state)->helper = std::move(helper);
    (*state)->phase = ConnectionPhase::connected;
    (*state)->message = "Connected";
  }

  // Reads the runtime's own record under its lock, which must not be poisoned. nullopt means that
  // no gateway is recorded, which says nothing about the process itself; the tests therefore ask
  // process_alive separately.
  std::optional<std::uint32_t> running_pid(const std::string& id) {
    auto state = app_->runtime.lock();
    auto it = (*state)->running_shares.find(id);
    if (it == (*state)->running_shares.end()) return std::nullopt;
    return it->second.child.pid();
  }

  // Calls start_share without the command table, so that a test can choose the timing and compare
  // the plain error text.
  std::expected<void, std::string> start(const std::string& id, const ShareTiming& timing = kQuick) {
    return start_share(paths(), std::nullopt, app_->runtime, id, timing);
  }

  // Declared before app_ and so destroyed after it: the data root outlives the application state
  // that works on its files.
  DataRoot root_;
  std::shared_ptr<shell::AppState> app_;
};

// Builds the text by hand so that it is independent of the serializer under test. Values are
// inserted without JSON escaping, so names, passwords and paths must not contain quotes or
// backslashes. The listen host and the user name are fixed here and must match what sample_share
// sets.
std::string expected_config(const store::StoragePaths& paths, const store::SharedProxy& share,
                            std::uint16_t target_port, const char* protocol) {
  return "{\n"
         "  \"listen_host\": \"127.0.0.1\",\n"
         "  \"listen_port\": " + std::to_string(share.listen_port) + ",\n" +
         "  \"log_path\": \"" + (paths.logs_dir / ("share-" + share.id + ".log")).string() + "\",\n" +
         "  \"name\": \"" + share.name + "\",\n" +
         "  \"password\": \"" + share.password + "\",\n" +
         "  \"pid_file\": \"" + (paths.runtime_dir / ("share-" + share.id + ".pid")).string() + "\",\n" +
         "  \"protocol\": \"" + protocol + "\",\n" +
         "  \"target_host\": \"127.0.0.1\",\n"
         "  \"target_port\": " + std::to_string(target_port) + ",\n" +
         "  \"username\": \"alice\"\n"
         "}";
}

// The reference points into the snapshot passed in, so that snapshot must stay alive while the
// status is used. A missing entry throws and fails the test at once, so it cannot pass for a share
// that is stopped.
const nlohmann::ordered_json& status_of(const nlohmann::ordered_json& snapshot, const std::string& id) {
  for (const auto& status : snapshot.at("shareStatuses")) {
    if (status.at("shareId") == id) return status;
  }
  throw std::runtime_error("no status for " + id);
}

// ---- the whole path through the command table ----

struct ProtocolCase {
  const char* label;
  ShareProtocol protocol;
  const char* protocol_text;
};

void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.label; }

// ShareTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class ShareServesThroughCommands : public ShareTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ShareServesThroughCommands, StartFetchStop) {
  const ProtocolCase& c = GetParam();
  UpstreamProxies upstream(root_.path());
  OriginServer origin;
  // Chosen here independently of the code under test: an http share must lead to the helper's http
  // port and a socks share to its socks port. The comparison of the configuration file below
  // relies on this value.
  const std::uint16_t target = c.protocol == ShareProtocol::http ? upstream.http_port() : upstream.socks_port();
  connect(upstream.take_helper_record(paths()));
  store::SharedProxy share = sample_share("office", c.protocol, free_port());
  save({share});

  auto started = shell::invoke_command(*app_, "start_share", {{"shareId", "office"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto& status = status_of(*started, "office");
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("message"), "Sharing");
  ASSERT_TRUE(status.at("pid").is_number());
  // Kept as a number because the stop removes the runtime's record, and the checks after it still
  // need to know which process to look for.
  const auto gateway_pid = status.at("pid").get<std::uint32_t>();
  EXPECT_EQ(running_pid("office"), gateway_pid);

  EXPECT_EQ(read_file(share_config_path(paths(), "office")), expected_config(paths(), share, target, c.protocol_text));

  EXPECT_EQ(fetch_through_share(share, share.password, origin.url()), std::string(OriginServer::kBody));
  // Shows that the gateway checks the password. Without this, the successful fetch above would
  // also pass on a gateway that lets everybody through.
  EXPECT_EQ(fetch_through_share(share, "wrong", origin.url()), std::nullopt);

  // A pid file left by an earlier run goes with the stop.
  std::ofstream(share_pid_path(paths(), "office")) << gateway_pid << "\n";
  auto stopped = shell::invoke_command(*app_, "stop_share", {{"shareId", "office"}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(status_of(*stopped, "office").at("running"), false);
  EXPECT_EQ(status_of(*stopped, "office").at("message"), "Stopped");
  EXPECT_FALSE(running_pid("office").has_value());
  EXPECT_FALSE(process_alive(gateway_pid));
  EXPECT_FALSE(port_in_use("127.0.0.1", share.listen_port));
  // Asks the system for listeners on the port as a second check beside the port probe.
  EXPECT_TRUE(platform::pids_listening_on(std::array{share.listen_port}).empty());
  EXPECT_FALSE(fs::exists(share_pid_path(paths(), "office")));
  // A stop removes the pid file but leaves the configuration file in place.
  EXPECT_TRUE(fs::exists(share_config_path(paths(), "office")));

  // Connections the gateway closed itself linger on the port; the share starts again
  // at once all the same and serves.
  auto restarted = shell::invoke_command(*app_, "start_share", {{"shareId", "office"}});
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ(fetch_through_share(share, share.password, origin.url()), std::string(OriginServer::kBody));
}

INSTANTIATE_TEST_SUITE_P(Protocols, ShareServesThroughCommands,
                         ::testing::Values(ProtocolCase{"socks", ShareProtocol::socks, "socks"},
                                           ProtocolCase{"http", ShareProtocol::http, "http"}),
                         [](const auto& info) { return std::string(info.param.label); });

// No traffic flows in this test, so a sleeping process is enough as the helper.
TEST_F(ShareTest, DeleteOfRunningShareStopsItAndKeepsItsFiles) {
  connect(sleeping_helper(paths()));
  store::SharedProxy share = sample_share("gone", ShareProtocol::socks, free_port());
  save({share});
  ASSERT_TRUE(start("gone").has_value());
  // Read before the deletion, which takes the record out of running_shares.
  const auto gateway_pid = *running_pid("gone");
  // Written by hand so that there is a file to remove, whatever the gateway itself has written by
  // this moment.
  std::ofstream(share_pid_path(paths(), "gone")) << gateway_pid << "\n";

  auto deleted = shell::invoke_command(*app_, "delete_share", {{"shareId", "gone"}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_TRUE(deleted->at("shares").empty());
  EXPECT_FALSE(running_pid("gone").has_value());
  EXPECT_FALSE(process_alive(gateway_pid));
  EXPECT_FALSE(port_in_use("127.0.0.1", share.listen_port));
  EXPECT_FALSE(fs::exists(share_pid_path(paths(), "gone")));
  EXPECT_TRUE(fs::exists(share_config_path(paths(), "gone")));
  EXPECT_TRUE(fs::exists(share_log_path(paths(), "gone")));
}

// The unchanged pid shows that the recorded gateway was not replaced. The single start line in the
// log also rules out a second gateway that came up briefly and ended again.
TEST_F(ShareTest, StartingARunningShareStartsNoSecondGateway) {
  connect(sleeping_helper(paths()));
  save({sample_share("twice", ShareProtocol::socks, free_port())});
  ASSERT_TRUE(start("twice").has_value());
  const auto first_pid = running_pid("twice");
  ASSERT_TRUE(first_pid.has_value());

  auto again = shell::invoke_command(*app_, "start_share", {{"shareId", "twice"}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(running_pid("twice"), first_pid);
  EXPECT_EQ(count_in_file(share_log_path(paths(), "twice"), "gateway started"), 1u);
}

// One id is stored but not running, the other is not stored at all. Both stops must succeed, and
// the status looked at is that of "idle" each time because "unknown" has no entry in the snapshot.
TEST_F(ShareTest, StoppingAShareThatDoesNotRunIsNoError) {
  save({sample_share("idle", ShareProtocol::http, free_port())});
  for (const char* id : {"idle", "unknown"}) {
    auto stopped = shell::invoke_command(*app_, "stop_share", {{"shareId", id}});
    ASSERT_TRUE(stopped.has_value()) << id << ": " << stopped.error();
    EXPECT_EQ(status_of(*stopped, "idle").at("running"), false);
  }
}

// ---- leftovers of an earlier run ----

TEST_F(ShareTest, StaleGatewayOnThePortIsReplaced) {
  connect(sleeping_helper(paths()));
  store::SharedProxy share = sample_share("stale", ShareProtocol::socks, free_port());
  save({share});
  // A gateway from an earlier run that nobody recorded still holds the port.
  fs::path stale_config = root_.path() / "stale.json";
  std::ofstream(stale_config) << nlohmann::json{{"log_path", (root_.path() / "stale.log").string()},
                                                {"listen_host", "127.0.0.1"},
                                                {"listen_port", share.listen_port},
                                                {"username", "u"},
                                                {"password", "p"},
                                                {"target_host", "127.0.0.1"},
                                                {"target_port", 1}}
                                      .dump();
  // Started with a configuration outside the runtime directory and without a pid file, so neither
  // its command line nor a pid file ties it to the share. Only the port it listens on leads to it.
  platform::ChildProcess stale = spawn(VARDEL_TEST_BINARY_DIR "/gateway/vardel-gateway",
                                       {"--config", stale_config.string()}, root_.path() / "stale.out");
  // The start must find the port taken; without this wait it could run before the old gateway
  // listens, and nothing would be replaced.
  ASSERT_TRUE(wait_for_port("127.0.0.1", share.listen_port, true, 10s, ProbeTiming{}));

  auto started = start("stale");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_FALSE(process_alive(stale.pid()));
  EXPECT_NE(running_pid("stale"), stale.pid());
  // The test still owns this child object, even though the start has already ended the process.
  stop_child_process(stale);
}

// The pid file of an earlier run's gateway: the gateway it names is ended, whatever
// other process has its pid by now is not.
TEST_F(ShareTest, PidFileLeftByAnEarlierRunEndsOnlyItsOwnGateway) {
  // Runs the same start twice with a pid file left in place: first it names an unrelated process
  // that must survive, then a gateway of this share that must end.
  connect(sleeping_helper(paths()));
  save({sample_share("recorded", ShareProtocol::http, free_port())});
  const fs::path pid_file = share_pid_path(paths(), "recorded");

  // An unrelated program holds the pid now.
  platform::ChildProcess bystander = spawn("sleep", {"120"}, root_.path() / "bystander.out");
  std::ofstream(pid_file) << bystander.pid() << "\n";
  // The recorded pid belongs to a live process, so being alive is not reason enough to end it; the
  // start has to recognize it as the share's gateway first.
  ASSERT_TRUE(start("recorded").has_value());
  EXPECT_TRUE(process_alive(bystander.pid())) << "an unrelated process was killed";
  // The stale file went; the new gateway wrote its own.
  EXPECT_TRUE(eventually([&] { return read_file(pid_file) == std::to_string(*running_pid("recorded")); }))
      << read_file(pid_file);
  // The share must be stopped before the second half, because starting a share that already runs
  // starts nothing new and would leave the next pid file unexamined.
  ASSERT_TRUE(stop_share(paths(), std::nullopt, app_->runtime, "recorded").has_value());
  stop_child_process(bystander);

  // The earlier run's own gateway, started with the share's configuration (serving on
  // another port, so that only its pid file leads to it).
  const fs::path config = share_config_path(paths(), "recorded");
  const std::uint16_t earlier_port = free_port();
  std::ofstream(config) << nlohmann::json{{"log_path", (root_.path() / "earlier.log").string()},
                                          {"listen_host", "127.0.0.1"},
                                          {"listen_port", earlier_port},
                                          {"username", "u"},
                                          {"password", "p"},
                                          {"target_host", "127.0.0.1"},
                                          {"target_port", 1}}
                               .dump();
  platform::ChildProcess earlier = spawn(VARDEL_TEST_BINARY_DIR "/gateway/vardel-gateway",
                                         {"--config", config.string()}, root_.path() / "earlier.out");
  // A gateway tells its pid once it runs.
  ASSERT_TRUE(wait_for_port("127.0.0.1", earlier_port, true, 20s, ProbeTiming{}));
  // The configuration written above has no pid_file key, so the test records the pid itself.
  std::ofstream(pid_file) << earlier.pid() << "\n";
  ASSERT_TRUE(start("recorded").has_value());
  EXPECT_TRUE(eventually([&] { return !process_alive(earlier.pid()); })) << "the earlier run's gateway still runs";
  stop_child_process(earlier);
}

// ---- ports the runtime's own children hold ----

// A share on the helper's own port: the helper is this program's child, not a
// leftover; it keeps running and the share fails as in use.
TEST_F(ShareTest, ShareOnTheHelpersPortFailsAndLeavesTheHelperRunning) {
  // The fixture picks its own port and reports it through a file, so the test waits for that file
  // before it reads the number.
  platform::ChildProcess listener = spawn(HELPER_LISTENER_FIXTURE, {(root_.path() / "port").string()},
                                          root_.path() / "listener.out");
  ASSERT_TRUE(eventually([&] { return fs::exists(root_.path() / "port"); }));
  const auto port = static_cast<std::uint16_t>(std::stoul(read_file(root_.path() / "port")));
  // Copied before the child is moved into the helper record on the next line.
  const std::uint32_t helper_pid = listener.pid();
  HelperProcess helper{std::move(listener)};
  // The one listener stands for both helper ports, so the share's port collides with the helper
  // whichever of the two is compared.
  helper.http_port = port;
  helper.socks_port = port;
  helper.pid_path = paths().runtime_dir / "helper.pid";
  connect(std::move(helper));
  store::SharedProxy share = sample_share("s1", ShareProtocol::socks, port);
  save({share});

  auto started = start("s1");
  ASSERT_FALSE(started.has_value());
  // The text is compared whole, including the line break before the advice.
  EXPECT_EQ(started.error(), "share port already in use: 127.0.0.1:" + std::to_string(port) +
                                 "\nChoose a different listen port.");
  EXPECT_TRUE(process_alive(helper_pid)) << "the helper was killed";
  EXPECT_TRUE(port_accepts_connections("127.0.0.1", port));
}

// Two shares on one port: the second fails as in use; the first keeps serving.
TEST_F(ShareTest, ShareOnAnotherRunningSharesPortFailsAndLeavesThatGatewayRunning) {
  connect(sleeping_helper(paths()));
  const std::uint16_t port = free_port();
  // Saving accepts two shares with the same port; the conflict shows only when the second one
  // starts.
  save({sample_share("first", ShareProtocol::socks, port), sample_share("second", ShareProtocol::http, port)});
  ASSERT_TRUE(start("first").has_value());
  const auto first_pid = running_pid("first");
  ASSERT_TRUE(first_pid.has_value());

  auto second = start("second");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "share port already in use: 127.0.0.1:" + std::to_string(port) +
                                "\nChoose a different listen port.");
  EXPECT_EQ(running_pid("first"), first_pid);
  // The record alone could be out of date, so the process is checked as well.
  EXPECT_TRUE(process_alive(*first_pid)) << "the other share's gateway was killed";
  EXPECT_FALSE(running_pid("second").has_value());
}

// ---- failures: the exact message, and nothing left running ----

struct FailureCase {
  const char* label;
  // Prepares the failure for the share "s1" and answers the expected message.
  std::function<std::string(ShareTest&, store::SharedProxy&)> arrange;
  // Tells how far the start gets: false where it is refused before the share's configuration is
  // written, true where a gateway program is launched and then fails.
  bool config_written;
  // How long the gateway may take to come up. Only the case that is about the
  // deadline has a short one; the others end by a condition (the gateway exits).
  std::chrono::milliseconds ready_timeout = 60s;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

// The arrange functions are plain lambdas that receive a ShareTest, whose helpers are protected.
// These public wrappers open what they need, and the lambdas reach them by casting down, which is
// valid because the test passes itself.
class ShareStartFails : public ShareTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  void connect_helper() { connect(sleeping_helper(paths())); }
  fs::path dir() const { return root_.path(); }
  const store::StoragePaths& data_paths() const { return paths(); }
};

// The foreign listener of the in-use case lives as long as the test.
std::optional<ForeignListener> foreign;

fs::path script_pid_file(const fs::path& dir) { return dir / "script.pid"; }

// Gives 0 when the file is missing or holds no number, which the caller rejects before it asks
// whether the process is alive.
std::uint32_t pid_written_by_script(const fs::path& dir) {
  std::uint32_t pid = 0;
  std::ifstream(script_pid_file(dir)) >> pid;
  return pid;
}

TEST_P(ShareStartFails, WithTheExactMessage) {
  const FailureCase& c = GetParam();
  store::SharedProxy share = sample_share("s1", ShareProtocol::socks, free_port());
  // Runs before the save because it may change the share, and the changed share is the one that
  // must be stored. The start below always asks for "s1", whatever id the share has by then.
  std::string expected = c.arrange(*this, share);
  save({share});

  auto started =
      start("s1", ShareTiming{.ready_timeout = c.ready_timeout, .poll_interval = 50ms, .port_free_timeout = 3s});
  ASSERT_FALSE(started.has_value());
  // Compared for equality, so a message with an additional or missing log line fails too.
  EXPECT_EQ(started.error(), expected);
  EXPECT_FALSE(running_pid("s1").has_value());
  EXPECT_EQ(fs::exists(share_config_path(paths(), "s1")), c.config_written);
  // A gateway script that recorded its pid must have been ended.
  if (fs::exists(script_pid_file(dir()))) {
    const std::uint32_t pid = pid_written_by_script(dir());
    ASSERT_NE(pid, 0u);
    EXPECT_FALSE(process_alive(pid));
  }
  foreign.reset();
}

// Each row spoils one thing and leaves the rest usable, so the message can be traced to it. Only
// the first row leaves out the helper, since for that one the missing connection is the failure
// itself.
const FailureCase kFailureCases[] = {
    {"not_connected",
     [](ShareTest&, store::SharedProxy&) { return std::string("connect before starting a shared proxy"); }, false},
    {"unknown_share",
     [](ShareTest& t, store::SharedProxy& share) {
       static_cast<ShareStartFails&>(t).connect_helper();
       // Stores the share under another id, so the list is not empty and still has no "s1".
       share.id = "other";
       return std::string("share not found");
     },
     false},
    {"invalid_share",
     [](ShareTest& t, store::SharedProxy& share) {
       static_cast<ShareStartFails&>(t).connect_helper();
       // Two blanks: the password is not empty, yet it must count as missing.
       share.password = "  ";
       return std::string("share credentials are required");
     },
     false},
    // Stored before the rules knew these: the start refuses them with the same sentence.
    {"http_user_name_with_colon",
     [](ShareTest& t, store::SharedProxy& share) {
       static_cast<ShareStartFails&>(t).connect_helper();
       // The sample share uses socks, and the message expected here speaks of http shares, so the
       // protocol is changed along with the name.
       share.protocol = ShareProtocol::http;
       share.username = "team:alice";
       return std::string("http share user name must not contain a colon");
     },
     false},
    {"socks_password_over_255_bytes",
     [](ShareTest& t, store::SharedProxy& share) {
       static_cast<ShareStartFails&>(t).connect_helper();
       // 256 bytes is the shortest password over the limit of 255.
       share.password = std::string(256, 'p');
       return std::string("socks share password must be at most 255 bytes");
     },
     false},
    {"port_held_by_another_program",
     [](ShareTest& t, store::SharedProxy& share) {
       static_cast<ShareStartFails&>(t).connect_helper();
       // The listener comes first, and the share is then pointed at the port it holds.
       foreign.emplace();
       share.listen_port = foreign->port();
       return "share port already in use: 127.0.0.1:" + std::to_string(share.listen_port) +
              "\nChoose a different listen port.";
     },
     false},
    {"gateway_exits_at_once",
     [](ShareTest& t, store::SharedProxy&) {
       auto& test = static_cast<ShareStartFails&>(t);
       test.connect_helper();
       // The script writes one line to each output stream, and the expected message holds both in
       // order, so standard output and standard error must both end up in the reported log.
       // basename cuts the data root's directory off, which keeps the message the same on every
       // run.
       use_script_gateway(test.dir(), "echo $$ > '" + script_pid_file(test.dir()).string() +
                                          "'\necho \"started with $1 $(basename \"$2\")\"\n"
                                          "echo 'config rejected' >&2\nexit 1\n");
       return std::string("share failed to start\nstarted with --config share-s1.json\nconfig rejected");
     },
     true},
    {"gateway_never_ready",
     [](ShareTest& t, store::SharedProxy&) {
       auto& test = static_cast<ShareStartFails&>(t);
       test.connect_helper();
       // The gateway itself writes nothing, so the tail at the deadline does not depend
       // on how far a busy machine let it get: the log as an earlier run left it.
       write_file(share_log_path(test.data_paths(), "s1"), "still warming up\n");
       const std::string pid_file = script_pid_file(test.dir()).string();
       // The pid is written to a temporary name and then renamed, so the final file never appears
       // half written. exec keeps the shell's pid, so the recorded number is that of the sleeping
       // process, which would run for 120 s, far beyond the deadline of 600 ms.
       use_script_gateway(test.dir(), "echo $$ > '" + pid_file + ".tmp'\nmv '" + pid_file + ".tmp' '" + pid_file +
                                          "'\nexec sleep 120\n");
       return std::string("share failed to start\nstill warming up");
     },
     true, 600ms},
};

// The labels become part of the test names, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ShareStartFails, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ShareTest, UnwritableConfigurationStartsNothing) {
  store::StoragePaths broken = paths();
  std::ofstream(root_.path() / "plain-file") << "x";
  // The parent is an ordinary file, so no directory can be created below it and the write has to
  // fail.
  broken.runtime_dir = root_.path() / "plain-file" / "runtime";
  store::SharedProxy share = sample_share("s1", ShareProtocol::socks, free_port());
  // Called below the level of start_share, so neither a stored share nor a connected state is
  // needed.
  auto started = start_share_gateway(broken, std::nullopt, share, 1, {}, kQuick);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("failed to write share config: ")) << started.error();
  EXPECT_GT(started.error().size(), std::string("failed to write share config: ").size());
  // Only runtime_dir was changed, so the log directory is still usable, and a missing log shows
  // that no gateway was launched.
  EXPECT_FALSE(fs::exists(share_log_path(broken, "s1")));
}

// Nothing is connected here, yet the error is about the lock and not about the connection, so the
// lock is examined first. Stopping must report the same text and not treat the share as simply not
// running.
TEST_F(ShareTest, PoisonedRuntimeLockIsReported) {
  save({sample_share("s1", ShareProtocol::socks, free_port())});
  app_->runtime.poison();
  auto started = start("s1");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "runtime lock poisoned");
  auto stopped = stop_share(paths(), std::nullopt, app_->runtime, "s1");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "runtime lock poisoned");
}

}  // namespace
}  // namespace vardel::runtime
