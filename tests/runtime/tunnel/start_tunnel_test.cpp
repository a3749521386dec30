// Starting the tunnel with a stand-in engine (fake-tunnel-engine) as a real child
// process, named through VARDEL_TUNNEL_BIN, in a temporary data root.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "runtime/snapshot/log_tail.hpp"
#include "runtime/process/process_identity.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/sidecar/sidecar_launch.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "store/storage.hpp"
#include "platform/processes.hpp"
#include "tests/runtime/tunnel/expected_config.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/files.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;

// The environment belongs to the whole process and nothing here restores it, so a value set by one
// test lasts until the next SetUp overwrites it. A child takes its copy at launch; later changes
// do not reach it.
void set_env(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

bool process_alive(std::uint32_t pid) { return platform::process_running(pid); }

using test_support::read_file;
using test_support::write_file;

class StartTunnelTest : public testing::Test {
 protected:
  void SetUp() override {
    set_env("VARDEL_TUNNEL_BIN", FAKE_TUNNEL_ENGINE);
    engine("ready");
    // An address literal leaves no name to resolve, so tests that keep this profile do not depend
    // on the machine's resolver.
    profile_.broker_base_url = "https://203.0.113.7:8443/relay";
  }
  static void engine(const char* mode) { set_env("VARDEL_FAKE_TUNNEL", mode); }
  // The stand-in engine routes nothing: the routing counts as in place (on Linux the
  // real check runs with the real engine, in tests/engine).
  std::expected<TunnelProcess, std::string> start(std::chrono::milliseconds deadline = std::chrono::seconds(18)) {
    // 40125 is the SOCKS port that the expected document must show. The callback reads routed_
    // anew on each call, so clearing the flag keeps the routing out of place for the whole start.
    return start_tunnel(paths_, std::nullopt, profile_, 40125, std::nullopt,
                        TunnelStartTiming{deadline, std::chrono::milliseconds(20), [this] { return routed_.load(); }});
  }
  fs::path data_dir() const { return paths_.runtime_dir / "tunnel-data"; }
  fs::path log() const { return paths_.logs_dir / "tunnel.log"; }
  // The engine itself writes this file, so call this only once it has run that far: std::stoul
  // throws on text that does not begin with a number.
  std::uint32_t engine_pid() const { return static_cast<std::uint32_t>(std::stoul(read_file(data_dir() / "engine.pid"))); }

  // Must stay declared before paths_, whose initializer calls folder_.paths(); members are
  // initialized in order of declaration.
  test_support::DataRoot folder_;
  store::StoragePaths paths_ = folder_.paths();
  store::ClientProfile profile_;
  std::atomic<bool> routed_{true};
};

struct BrokerCase {
  const char* name;
  const char* url;
  std::vector<std::string> entries;  // empty: whatever the system resolver answers for the name
  const char* broker_name;           // empty for an address literal
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const BrokerCase& c, std::ostream* out) { *out << c.name; }

class TunnelConfigPerBroker : public StartTunnelTest, public testing::WithParamInterface<BrokerCase> {};

std::vector<std::string> system_answer(const std::string& host) {
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  std::vector<std::string> entries;
  for (const auto& result : resolver.resolve(host, "443", asio::ip::resolver_base::flags())) {
    auto address = result.endpoint().address();
    std::string entry = address.to_string() + (address.is_v4() ? "/32" : "/128");
    // A resolver may give one address more than once. The order of first appearance is kept
    // because the expected document is compared as text.
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  }
  return entries;
}

TEST_P(TunnelConfigPerBroker, WritesTheDocumentLaunchesTheEngineAndWaitsForIt) {
  profile_.broker_base_url = GetParam().url;
  // An empty list stands for the answer for localhost, whatever the case's URL says, so a case
  // with another host name has to list its entries.
  auto expected_entries = GetParam().entries.empty() ? system_answer("localhost") : GetParam().entries;

  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(read_file(paths_.runtime_dir / "tunnel.json"),
            expected_tunnel_config(kTunnelAdapterName, 40125, {expected_entries, GetParam().broker_name, ""}));
  EXPECT_EQ(read_file(data_dir() / "engine-args.txt"), "run\n-c\n" + (paths_.runtime_dir / "tunnel.json").string() +
                                                           "\n-D\n" + data_dir().string() + "\n--disable-color\n");
  EXPECT_EQ(started->log_path, log());
  EXPECT_EQ(started->pid_path, paths_.runtime_dir / "tunnel.pid");
  EXPECT_EQ(started->interface_name, kTunnelAdapterName);
  // The pid the engine recorded for itself equals the child's, so the handle refers to the engine
  // and not to a process in between.
  EXPECT_EQ(started->child.pid(), engine_pid());
  // has_exited() returns a wrapper that may hold no answer. Comparing it with false demands an
  // answer, and that the answer is "still running"; testing the wrapper's own truth would only
  // show that there is one.
  EXPECT_EQ(started->child.has_exited(), false);
  EXPECT_NE(read_log_tail(log(), 12).find("sing-box started"), std::string::npos);
  // The engine outlives a successful start, so the test has to stop it. The pid file stays behind,
  // which lets the next line look the process up.
  stop_child_process(started->child);
  EXPECT_FALSE(process_alive(engine_pid()));
}

// Between them the cases cover a name with port and path, a scheme in capitals without a port, and
// an IPv6 literal whose brackets must not reach the entry: [2001:db8::7] becomes 2001:db8::7/128.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelConfigPerBroker,
    testing::Values(BrokerCase{"host_name", "https://localhost:8443/api/v1", {}, "localhost"},
                    BrokerCase{"ipv4_literal", "HTTPS://203.0.113.7", {"203.0.113.7/32"}, ""},
                    BrokerCase{"bracketed_ipv6_literal", "http://[2001:db8::7]:8080", {"2001:db8::7/128"}, ""}),
    [](const testing::TestParamInfo<BrokerCase>& info) { return std::string(info.param.name); });

// The TUN inbound's "started at" comes before the engine's routing: it is not the ready line.
TEST_F(StartTunnelTest, StartedAtAloneIsNotReady) {
  engine("started-at");
  // No ready line is to be expected, so the start can use up its whole deadline; 1.5 seconds
  // replaces the default of 18.
  auto started = start(std::chrono::milliseconds(1500));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("tunnel failed to start\n")) << started.error();
}

// The ready line counts once the routing is in place as well, not before.
TEST_F(StartTunnelTest, TheReadyLineWaitsForTheRouting) {
  // SetUp left the engine in "ready" mode, so the routing is the one condition not met.
  routed_ = false;
  auto started = start(std::chrono::milliseconds(1500));
  ASSERT_FALSE(started);
  // The engine's ready line in the error shows that the engine did report, and that the start
  // failed for want of the routing alone.
  EXPECT_NE(started.error().find("sing-box started"), std::string::npos) << started.error();
}

struct EngineFailureCase {
  const char* name;
  const char* mode;
  std::string last_line;
  bool about_rights;  // then the hint follows
};

void PrintTo(const EngineFailureCase& c, std::ostream* out) { *out << c.name; }

class TunnelEngineFailure : public StartTunnelTest, public testing::WithParamInterface<EngineFailureCase> {};

// The answer carries what this start printed; the hint about rights only when the
// failure is about rights (it is always given on Windows).
TEST_P(TunnelEngineFailure, GivesTheEnginesOwnLinesAndTheHintOnlyForRights) {
  // Written before the start so that the log is not empty. The exact comparison at the end fails
  // if this line turns up in the error.
  write_file(log(), "an earlier run's line\n");
  engine(GetParam().mode);
  auto started = start();
  ASSERT_FALSE(started);
  std::string expected = "tunnel failed to start\n"
                         "+0000 2026-01-01 00:00:00 INFO network: updated default interface eth0\n" +
                         GetParam().last_line;
#if !defined(_WIN32)
  // On systems other than Windows this if governs the statement after the #endif; on Windows that
  // statement stands alone and always runs. A statement put between the two would become the body
  // instead.
  if (GetParam().about_rights)
#endif
    expected += "\n" + std::string(kTunnelStartFailureHint);
  EXPECT_EQ(started.error(), expected);
}

// The first two last lines differ only in their closing words, so "configure tun interface" by
// itself must not bring the hint; "operation not permitted" does.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelEngineFailure,
    testing::Values(EngineFailureCase{"not_permitted", "fail",
                                      "+0000 2026-01-01 00:00:00 FATAL[0000] start service: start inbound/tun[tun-in]: "
                                      "configure tun interface: operation not permitted",
                                      true},
                    EngineFailureCase{"device_busy", "fail-busy",
                                      "+0000 2026-01-01 00:00:00 FATAL[0000] start service: start inbound/tun[tun-in]: "
                                      "configure tun interface: device or resource busy",
                                      false},
                    EngineFailureCase{"exit_3", "exit-3", "+0000 2026-01-01 00:00:00 FATAL[0000] decode config: bad", false}),
    [](const testing::TestParamInfo<EngineFailureCase>& info) { return std::string(info.param.name); });

// Covers an engine that stays up without reporting: the start must give up by itself and leave no
// process behind. Only the beginning of the error is fixed, since log lines may follow it.
TEST_F(StartTunnelTest, AnEngineThatNeverReportsIsStoppedAtTheDeadline) {
  engine("silent");
  auto started = start(std::chrono::milliseconds(1500));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("tunnel failed to start\n")) << started.error();
#if defined(_WIN32)
  EXPECT_TRUE(started.error().ends_with("\n" + std::string(kTunnelStartFailureHint))) << started.error();
#else
  // Nothing in its lines is about rights.
  EXPECT_EQ(started.error().find(kTunnelStartFailureHint), std::string::npos) << started.error();
#endif
  // The engine records its pid first thing; on a machine slow enough to pass the
  // deadline before that, it was stopped before it ran at all.
  if (fs::exists(data_dir() / "engine.pid")) {
    EXPECT_FALSE(process_alive(engine_pid()));
  }
}

struct EarlierLogCase {
  const char* name;
  const char* earlier;  // what earlier runs left in the log
};

void PrintTo(const EarlierLogCase& c, std::ostream* out) { *out << c.name; }

class TunnelReadinessOfThisStart : public StartTunnelTest, public testing::WithParamInterface<EarlierLogCase> {};

// The log keeps earlier runs; their ready lines, however recent, say nothing of this start.
TEST_P(TunnelReadinessOfThisStart, AnEarlierRunsReadyLineDoesNotCount) {
  // The text has to be in the log before start(), which must tell it from what the new engine
  // adds.
  write_file(log(), GetParam().earlier);
  engine("quiet");
  auto started = start(std::chrono::milliseconds(800));
  EXPECT_FALSE(started.has_value());
  // The check above does not end the test, so if the start succeeds against expectation, the
  // engine is still stopped and does not outlive the test.
  if (started) stop_child_process(started->child);
}

// Without a final line break, the new engine's first output continues the old ready line, so
// looking at whole lines is not enough to tell the runs apart. The third case puts the ready line
// between others.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelReadinessOfThisStart,
    testing::Values(EarlierLogCase{"last_line", "INFO sing-box started (earlier run)\n"},
                    EarlierLogCase{"without_final_break", "INFO sing-box started (earlier run)"},
                    EarlierLogCase{"among_others", "INFO a\nINFO sing-box started (0.1s)\nINFO b\n"}),
    [](const testing::TestParamInfo<EarlierLogCase>& info) { return std::string(info.param.name); });

TEST_F(StartTunnelTest, ARecordedEngineFromAnEarlierRunIsKilledAndItsPidFileRemoved) {
  // A directory of its own keeps the old engine's engine.pid apart from the one the new engine
  // writes in data_dir().
  fs::create_directories(folder_.path() / "old");
  // Has to be set before the launch, because the old engine takes its mode from the environment it
  // starts with. Setting "ready" further down then affects only the new engine.
  engine("silent");
  // The earlier run's engine was handed this runtime's configuration file, which is
  // what tells it from someone else's program.
  const fs::path config = paths_.runtime_dir / "tunnel.json";
  auto old = launch_sidecar(
      LaunchCommand{FAKE_TUNNEL_ENGINE, {"run", "-c", config.string(), "-D", (folder_.path() / "old").string()}, std::nullopt},
      folder_.path() / "old.log");
  ASSERT_TRUE(old) << old.error();
  // It records its pid once it runs (and, under Wine, once it is past setting itself up:
  // a process ended before that can leave its console host holding the test's output).
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(folder_.path() / "old" / "engine.pid"); }))
      << "the earlier engine did not start";
  // Stands in for the record an earlier run would have left: the pid in decimal and a line break.
  // start() must find the old engine through it.
  write_file(paths_.runtime_dir / "tunnel.pid", std::to_string(old->pid()) + "\n");

  engine("ready");
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // A query that gives no answer counts as "not yet", so the wait goes on until the process is
  // known to have exited.
  EXPECT_TRUE(test_support::eventually([&] { return old->has_exited().value_or(false); }))
      << "the earlier run's engine still runs";
  // The file is gone even though a new engine now runs: a successful start returns pid_path but
  // does not itself record the new pid there.
  EXPECT_FALSE(fs::exists(paths_.runtime_dir / "tunnel.pid"));
  stop_child_process(started->child);
}

// This test program's own file.
fs::path own_program() {
#if defined(_WIN32)
  // 32768 characters hold the longest path Windows allows. The call returns the length without the
  // terminator, so the resize cuts the buffer to the path itself, or to nothing if the call fails.
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
#else
  // On Linux this link leads to the running executable; read_symlink throws if it cannot be read.
  return fs::read_symlink("/proc/self/exe");
#endif
}

std::uint32_t own_pid() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

// The first two flags set the scene and the last two say whose file must come back. With both of
// those false, helper_program() must return nothing.
struct HelperProgramCase {
  const char* name;
  bool pid_file_names_this_program;  // else there is no pid file
  bool identity_is_this_program;     // else the child's (the stand-in engine's) file
  bool expect_this_program;
  bool expect_child;
};

void PrintTo(const HelperProgramCase& c, std::ostream* out) { *out << c.name; }

class HelperProgram : public StartTunnelTest, public testing::WithParamInterface<HelperProgramCase> {};

// The helper is started as a child; its pid file may name another process (the real
// helper behind a launcher). Only a program of the helper's own file name counts.
TEST_P(HelperProgram, IsTheHelpersOwnFileOfThePidFilesProcessElseOfTheChild) {
  const auto& c = GetParam();
  // The child only has to be a live process with a known program file while helper_program() looks
  // it up.
  engine("silent");
  auto child = launch_sidecar(LaunchCommand{FAKE_TUNNEL_ENGINE, {"run", "-D", data_dir().string()}, std::nullopt},
                              folder_.path() / "helper.log");
  ASSERT_TRUE(child) << child.error();
  // The child handle moves into the helper here, so from now on the process must be stopped
  // through helper.child.
  HelperProcess helper{{.child = std::move(*child), .pid_path = paths_.runtime_dir / "helper.pid"}};
  // This sets the file name that counts as the helper's. Choosing this test's own name or the
  // engine's decides which of the two processes can match.
  helper.identity.image_name = image_name_of_program(
      (c.identity_is_this_program ? own_program() : fs::path(FAKE_TUNNEL_ENGINE)).filename().string());
  if (c.pid_file_names_this_program) write_file(helper.pid_path, std::to_string(own_pid()) + "\n");

  const auto program = helper_program(helper);
  // Stopped before the checks, since a failing ASSERT or the early return would otherwise leave
  // the engine running.
  stop_child_process(helper.child);
  if (!c.expect_this_program && !c.expect_child) {
    EXPECT_FALSE(program) << program->string();
    return;
  }
  ASSERT_TRUE(program);
  // Compares the files themselves and not the spelling of their paths, so a symbolic link on the
  // way does no harm.
  EXPECT_TRUE(fs::equivalent(*program, c.expect_this_program ? own_program() : fs::path(FAKE_TUNNEL_ENGINE)))
      << program->string();
}

// In the third case the pid file leads to this test program while the engine's name is wanted, so
// the child is the answer. In the last there is no pid file and the child has the wrong name, so
// there is none.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperProgram,
    testing::Values(HelperProgramCase{"no_pid_file_the_child", false, false, false, true},
                    HelperProgramCase{"pid_file_names_the_helper", true, true, true, false},
                    HelperProgramCase{"pid_file_names_another_program_the_child", true, false, false, true},
                    HelperProgramCase{"child_is_no_helper_file_nothing", false, true, false, false}),
    [](const testing::TestParamInfo<HelperProgramCase>& info) { return std::string(info.param.name); });

struct EarlyFailureCase {
  const char* name;
  const char* url;
  std::string error_start;
};

void PrintTo(const EarlyFailureCase& c, std::ostream* out) { *out << c.name; }

class TunnelEarlyFailure : public StartTunnelTest, public testing::WithParamInterface<EarlyFailureCase> {};

// Each of these URLs must fail before anything is written or launched. The two missing files show
// that the start got neither as far as the configuration nor as far as the engine.
TEST_P(TunnelEarlyFailure, StartsNoEngineAndWritesNoConfig) {
  profile_.broker_base_url = GetParam().url;
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with(GetParam().error_start)) << started.error();
  EXPECT_FALSE(fs::exists(paths_.runtime_dir / "tunnel.json"));
  EXPECT_FALSE(fs::exists(data_dir() / "engine-args.txt"));
}

// Two of the expected texts end in a colon and a space because a reason follows that is not
// compared. The .invalid domain is reserved and never resolves, and the https URL without a port
// shows up with 443.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelEarlyFailure,
    testing::Values(EarlyFailureCase{"bad_scheme", "ftp://broker", "unsupported broker scheme ftp in ftp://broker"},
                    EarlyFailureCase{"bad_port", "https://broker:x", "invalid broker port in https://broker:x: "},
                    EarlyFailureCase{"unknown_name", "https://no-such-broker.invalid",
                                     "failed to resolve tunnel bypass host no-such-broker.invalid:443: "}),
    [](const testing::TestParamInfo<EarlyFailureCase>& info) { return std::string(info.param.name); });

TEST_F(StartTunnelTest, ADataDirectoryThatCannotBeCreatedIsReported) {
  // A regular file under the directory's name makes creating the directory fail. That tunnel.json
  // is missing afterwards shows that the directory comes before the configuration.
  write_file(data_dir(), "a file where the directory belongs");
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("failed to create " + data_dir().string() + ": ")) << started.error();
  EXPECT_FALSE(fs::exists(paths_.runtime_dir / "tunnel.json"));
}

TEST_F(StartTunnelTest, AnEngineThatCannotBeStartedIsReportedUnchanged) {
  // Replaces the value from SetUp with a path in the fresh data root where nothing exists. The
  // error must begin with the launch failure itself, not with "tunnel failed to start".
  set_env("VARDEL_TUNNEL_BIN", (folder_.path() / "missing-engine").string());
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("failed to start " + (folder_.path() / "missing-engine").string() + ": "))
      << started.error();
}

}  // namespace
}  // namespace vardel::runtime
