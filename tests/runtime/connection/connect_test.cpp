// Connect and disconnect with real helper processes: the stand-in helper for the
// working paths, small shell scripts for the failing ones.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/connection/connection.hpp"
#include "runtime/process/port_probe.hpp"
#include "runtime/connection/earlier_run.hpp"
#include "runtime/refresh/refresh.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "store/file_io.hpp"
#include "store/rules.hpp"
#include "store/storage.hpp"
#include "platform/proxy_settings.hpp"
#include "runtime/connection/helper_config.hpp"
#include "runtime/sidecar/sidecar_command.hpp"
#include "runtime/system_proxy/system_proxy.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/records.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using vardel::test_support::eventually;
using vardel::test_support::free_port;
using vardel::test_support::process_alive;
using TestProcess = vardel::test_support::Process;

// A listening socket owned by the test process (not one of the program's sidecars).
class Listener {
 public:
  // Takes a loopback port chosen by the kernel and keeps it in use until the object goes. Tests
  // use it as the foreign program that holds a port.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, which asks bind for any unused port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    // getsockname reads this as the room available, and fills the address with the port that bind
    // picked.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    // The socket address holds the port in network byte order; the profiles and messages use host
    // order.
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The stream is a temporary, so the script is flushed and closed at the end of its statement,
// before it is made executable and before a test runs it.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Gives each test a data folder, a runtime lock and timings of its own. A test stores profiles and
// a selection on disk, calls connect(), then looks at the returned result, the shared state and
// the files and processes left behind.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default is the working helper; tests of failing starts call use_helper again with a
    // script of their own.
    use_helper(VARDEL_TEST_BINARY_DIR "/tools/dev-helper/vardel-dev-helper");
    timing_.helper.ready_deadline = std::chrono::seconds(8);
    timing_.stop.port_free_wait = std::chrono::seconds(2);
  }
  // Runs after a failed ASSERT as well, so a helper or engine that a broken test left in the state
  // is stopped before the next test starts.
  void TearDown() override {
    if (auto guard = lock_.lock()) stop_runtime(paths_, std::nullopt, **guard, timing_.stop);
    ::unsetenv("VARDEL_HELPER_BIN");
  }

  // The 1 lets a later call replace the program that SetUp chose. The variable belongs to the
  // whole test process, which is why TearDown removes it.
  void use_helper(const fs::path& program) { ::setenv("VARDEL_HELPER_BIN", program.c_str(), 1); }

  // Appends to the stored list, so the first profile added stays the first one stored, which the
  // fallback for an unknown selection relies on. The ports usually come from free_port() or, to
  // provoke a conflict, from a Listener.
  store::ClientProfile add_profile(const std::string& id, const std::string& name, std::uint16_t http,
                                   std::uint16_t socks) {
    store::ClientProfile profile = test_support::sample_profile(id, name);
    profile.broker_base_url = "https://127.0.0.1:8443/relay";
    profile.http_port = http;
    profile.socks_port = socks;
    // Normalized before it is saved, so the returned copy that tests compare against is the same
    // as the one written to disk.
    store::normalize_profile(profile);
    auto profiles = store::load_profiles(paths_).value();
    profiles.push_back(profile);
    EXPECT_TRUE(store::save_profiles(paths_, profiles));
    return profile;
  }

  // Only writes the settings file: a running connection keeps its profile until the next
  // connect(). The id is not checked against the stored profiles.
  void select(const std::string& id, store::ConnectionMode mode = store::ConnectionMode::proxy) {
    EXPECT_TRUE(store::save_settings(paths_, store::PersistedSettings{id, mode}));
  }

  // Hands over the lock itself and not a guard, so the tests call it with no guard of their own
  // alive. timing_ is read at the call, so a test changes its deadlines first.
  std::expected<void, std::string> connect() { return connect_runtime(paths_, std::nullopt, lock_, timing_); }

  // The guard ends with the return statement, so the reference does not keep the lock and several
  // state() calls can follow each other. A test that wants the lock over several checks holds a
  // guard from lock_.lock() in a block.
  RuntimeState& state() { return **lock_.lock(); }

  // Declared before paths_, which is initialized from it; members are built in the order of their
  // declaration.
  test_support::DataRoot dir_;
  store::StoragePaths paths_ = dir_.paths();
  RuntimeLock lock_;
  ConnectTiming timing_;
};

// The missing profile is reported through the result alone: phase and message stay as they were at
// the start, unlike a start that fails later and sets the error phase.
TEST_F(ConnectTest, WithoutProfilesAsksForOneAndStillSavesTheSettings) {
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "add a profile before connecting");
  // Nothing had been saved before, so the file can only come from the connect that was refused.
  EXPECT_TRUE(fs::exists(paths_.settings_file));
  EXPECT_EQ(state().phase, ConnectionPhase::disconnected);
  EXPECT_EQ(state().message, "");
}

TEST_F(ConnectTest, InvalidSelectedProfileLeavesTheRuntimeAlone) {
  // A name of three spaces counts as no name.
  auto profile = add_profile("p1", "   ", free_port(), free_port());
  select(profile.id);
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "profile name is required");
  // Validation comes before any change of the state, so a bad profile does not lead to the error
  // phase.
  EXPECT_EQ(state().phase, ConnectionPhase::disconnected);
}

// Follows one connection through its whole life: the state, the saved settings, the helper's
// configuration, the open ports, and then the same things gone after the stop.
TEST_F(ConnectTest, ProxyModeStartsTheHelperAndDisconnectLeavesNothingBehind) {
  auto profile = add_profile("work", "Work", free_port(), free_port());
  // A selection naming no profile falls back to the first stored one.
  select("gone");
  ASSERT_TRUE(connect()) << vardel::test_support::read_file(paths_.logs_dir / "helper.log");

  {
    // The guard lives only in this block, because the stop loop below takes the lock again.
    auto guard = lock_.lock();
    RuntimeState& s = **guard;
    EXPECT_EQ(s.phase, ConnectionPhase::connected);
    EXPECT_EQ(s.message, "Connected via Work");
    // The lines below dereference the helper, so without one the test must end here.
    ASSERT_TRUE(s.helper);
    EXPECT_EQ(s.helper->profile_id, "work");
    EXPECT_EQ(s.helper->http_port, profile.http_port);
    EXPECT_EQ(s.helper->socks_port, profile.socks_port);
    // Proxy mode only opens the local ports and leaves the system's proxy settings out of it.
    EXPECT_FALSE(s.helper->system_proxy_enabled);
    EXPECT_FALSE(s.tunnel);
  }
  // The fallback is written back: the stored selection "gone" has become "work".
  EXPECT_EQ(store::load_settings(paths_)->selected_profile_id, "work");
  auto config = nlohmann::json::parse(vardel::test_support::read_file(paths_.runtime_dir / "helper.json"));
  EXPECT_EQ(config["http_listen_port"], profile.http_port);
  EXPECT_EQ(config["socks_listen_port"], profile.socks_port);
  // Connecting is only reported as done when both ports accept, so one try each is enough here,
  // without waiting.
  EXPECT_TRUE(port_accepts_connections("127.0.0.1", profile.http_port));
  EXPECT_TRUE(port_accepts_connections("127.0.0.1", profile.socks_port));
  EXPECT_TRUE(fs::exists(paths_.runtime_dir / "helper.pid"));
  EXPECT_TRUE(fs::exists(paths_.runtime_dir / "helper-listen-state.json"));

  // The second round stops a runtime that has nothing left to stop; it must end in the same phase
  // and message as the first.
  for (int round = 0; round < 2; ++round) {
    auto guard = lock_.lock();
    stop_runtime(paths_, std::nullopt, **guard, timing_.stop);
    EXPECT_EQ((*guard)->phase, ConnectionPhase::disconnected);
    EXPECT_EQ((*guard)->message, "Disconnected");
    EXPECT_FALSE((*guard)->helper);
  }
  // Free ports show that the helper process itself is gone, which the cleared state alone would
  // not prove.
  EXPECT_FALSE(port_in_use("127.0.0.1", profile.http_port));
  EXPECT_FALSE(port_in_use("127.0.0.1", profile.socks_port));
  EXPECT_FALSE(fs::exists(paths_.runtime_dir / "helper.pid"));
  EXPECT_FALSE(fs::exists(paths_.runtime_dir / "helper-listen-state.json"));
}

TEST_F(ConnectTest, ConnectingAgainRestartsWithTheNewlySelectedProfile) {
  auto a = add_profile("a", "Alpha", free_port(), free_port());
  auto b = add_profile("b", "Beta", free_port(), free_port());
  select("a");
  ASSERT_TRUE(connect());
  // The pid is copied now because the second connect replaces the helper object it is read from.
  std::uint32_t first_pid = state().helper->child.pid();
  select("b");
  ASSERT_TRUE(connect());
  EXPECT_EQ(state().message, "Connected via Beta");
  EXPECT_EQ(state().helper->profile_id, "b");
  // A new pid shows that the helper was started afresh and not merely given another profile.
  EXPECT_NE(state().helper->child.pid(), first_pid);
  // Alpha's port has to be free again, or two helpers would be running with only one of them in
  // the state.
  EXPECT_FALSE(port_in_use("127.0.0.1", a.http_port));
  EXPECT_TRUE(port_accepts_connections("127.0.0.1", b.socks_port));
}

TEST_F(ConnectTest, HeldPortFailsBeforeAnyHelperStarts) {
  // Stays alive to the end of the test, so the port is taken for the whole connect.
  Listener held;
  auto profile = add_profile("work", "Work", held.port(), free_port());
  select(profile.id);
  auto result = connect();
  ASSERT_FALSE(result);
  // Only HTTP is named, since the SOCKS port of this profile is free.
  const std::string expected = "configured local port already in use: HTTP " + std::to_string(held.port()) +
                               "\nUpdate the profile or stop the conflicting process.";
  EXPECT_EQ(result.error(), expected);
  // The profile is valid here and the start itself fails, so the phase becomes error and the
  // message repeats the returned text.
  EXPECT_EQ(state().phase, ConnectionPhase::error);
  EXPECT_EQ(state().message, expected);
  // A helper that had been started would have left its log, so the missing file shows that the
  // port check came first.
  EXPECT_FALSE(fs::exists(paths_.logs_dir / "helper.log"));
}

TEST_F(ConnectTest, HelperThatExitsReportsItsLogTail) {
  fs::path script = dir_.path() / "bad-helper.sh";
  // Both lines go to the helper's log, and the error quotes them in order below its headline. The
  // exit status 3 does not appear in the message.
  write_script(script, "echo connecting to broker\necho bad token\nexit 3\n");
  use_helper(script);
  auto profile = add_profile("work", "Work", free_port(), free_port());
  select(profile.id);
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "helper failed to start in proxy mode\nconnecting to broker\nbad token");
  EXPECT_EQ(state().phase, ConnectionPhase::error);
  EXPECT_FALSE(state().helper);
}

TEST_F(ConnectTest, HelperThatNeverReportsItsPortsIsStoppedAtTheDeadline) {
  // The helper writes nothing itself: however late a busy machine lets it run, the
  // tail at the deadline is the log as it was (lines of earlier runs count as well).
  vardel::test_support::write_file(paths_.logs_dir / "helper.log", "waiting for the broker\n");
  fs::path script = dir_.path() / "silent-helper.sh";
  fs::path pid_seen = dir_.path() / "helper-pid";
  // The pid is written to a temporary name and then renamed, so the file, once it exists, holds
  // the whole number. exec keeps the pid, so it names the sleep that runs afterwards.
  write_script(script, "echo $$ > '" + pid_seen.string() + ".tmp'\nmv '" + pid_seen.string() + ".tmp' '" +
                           pid_seen.string() + "'\nexec sleep 30\n");
  use_helper(script);
  // Replaces the 8 seconds from SetUp, because this test always waits the deadline out.
  timing_.helper.ready_deadline = std::chrono::milliseconds(700);
  auto profile = add_profile("work", "Work", free_port(), free_port());
  // System mode changes only the headline here ("in system mode"): the helper never gets ready, so
  // the proxy settings are not reached.
  select(profile.id, store::ConnectionMode::system);
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "helper failed to start in system mode\nwaiting for the broker");
  EXPECT_EQ(state().phase, ConnectionPhase::error);
  // Whether or not the script got as far as telling its pid, nothing of it is left.
  if (fs::exists(pid_seen)) {
    auto pid = static_cast<std::uint32_t>(std::stoul(vardel::test_support::read_file(pid_seen)));
    // The connect must not return while the helper it gave up on is still running.
    EXPECT_FALSE(process_alive(pid)) << "the helper still runs";
  }
}

TEST_F(ConnectTest, HelperBindingOtherPortsIsStopped) {
  // These two listeners make the reported ports real, open ones; they are wrong only because the
  // profile names others.
  Listener http;
  Listener socks;
  fs::path script = dir_.path() / "wrong-ports.sh";
  fs::path pid_seen = dir_.path() / "helper-pid";
  // Plays a helper that reports ports in its listen state, such as {"http_port": 41000,
  // "socks_port": 41001}, and then keeps running. The pid is written before the report, so it is
  // there once connect has read the ports.
  write_script(script, "echo $$ > '" + pid_seen.string() + "'\nprintf '{\"http_port\": " +
                           std::to_string(http.port()) + ", \"socks_port\": " + std::to_string(socks.port()) +
                           "}' > '" + (paths_.runtime_dir / "helper-listen-state.json").string() +
                           "'\nexec sleep 30\n");
  use_helper(script);
  auto profile = add_profile("work", "Work", free_port(), free_port());
  select(profile.id);
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "helper bound unexpected local ports (expected HTTP " + std::to_string(profile.http_port) +
                                " / SOCKS " + std::to_string(profile.socks_port) + ", got HTTP " +
                                std::to_string(http.port()) + " / SOCKS " + std::to_string(socks.port()) + ")");
  // Read without asking whether the file exists, unlike in the deadline test: the error above
  // already proves that the script got past this step.
  auto pid = static_cast<std::uint32_t>(std::stoul(vardel::test_support::read_file(pid_seen)));
  EXPECT_FALSE(process_alive(pid)) << "the helper still runs";
}

TEST_F(ConnectTest, TunnelModeRecordsTheEngineBesideTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "tunnel mode needs root here (the unprivileged cases run in shell_tunnel_rights_tests)";
  fs::path engine = dir_.path() / "engine.sh";
  // Prints a start line and then stays alive under the same pid, so there is an engine process for
  // the state to record.
  write_script(engine, "echo 'INFO sing-box started (0.1s)'\nexec sleep 30\n");
  ::setenv("VARDEL_TUNNEL_BIN", engine.c_str(), 1);
  // The stand-in routes nothing (the real engine's routing is waited for in tests/engine).
  timing_.tunnel.routing_in_place = [] { return true; };
  auto profile = add_profile("work", "Work", free_port(), free_port());
  select(profile.id, store::ConnectionMode::tunnel);
  auto result = connect();
  ::unsetenv("VARDEL_TUNNEL_BIN");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(state().tunnel);
  EXPECT_EQ(state().tunnel->interface_name, kTunnelAdapterName);
  EXPECT_EQ(state().helper->mode, store::ConnectionMode::tunnel);
  auto config = nlohmann::json::parse(vardel::test_support::read_file(paths_.runtime_dir / "tunnel.json"));
  // The engine's first outbound leads to the helper's SOCKS port, which is how tunnelled traffic
  // reaches the helper.
  EXPECT_EQ(config["outbounds"][0]["server_port"], profile.socks_port);
}

// The helper is up before the tunnel is tried, so a failing tunnel has to undo a start that had
// half succeeded.
TEST_F(ConnectTest, TunnelThatNeverStartsTakesTheHelperDownToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "tunnel mode needs root here (the unprivileged cases run in shell_tunnel_rights_tests)";
  fs::path engine = dir_.path() / "engine.sh";
  write_script(engine, "echo 'FATAL open tun: operation not permitted'\nexit 1\n");
  ::setenv("VARDEL_TUNNEL_BIN", engine.c_str(), 1);
  // Only an upper limit: the script exits at once.
  timing_.tunnel.ready_deadline = std::chrono::seconds(5);
  auto profile = add_profile("work", "Work", free_port(), free_port());
  select(profile.id, store::ConnectionMode::tunnel);
  auto result = connect();
  ::unsetenv("VARDEL_TUNNEL_BIN");
  ASSERT_FALSE(result);
  // Compares the beginning only, since more text follows the engine's last log line.
  EXPECT_TRUE(result.error().starts_with("tunnel failed to start\nFATAL open tun: operation not permitted\n"))
      << result.error();
  EXPECT_EQ(state().phase, ConnectionPhase::error);
  EXPECT_EQ(state().message, result.error());
  EXPECT_FALSE(state().helper);
  // The helper had been serving this port; it must be closed along with the state's record of it.
  EXPECT_FALSE(port_in_use("127.0.0.1", profile.socks_port));
}


// ---- leftovers of an earlier run: ours are ended, nobody else's ----

// A program that is not a sidecar, left running by nobody in particular.
TestProcess start_bystander() { return TestProcess({.argv = {"sleep", "300"}}); }

// The tests on leftovers run once for each value, because connect and disconnect both have to deal
// with an earlier run.
enum class Operation { connect, disconnect };

// The name becomes the last part of the test's name, so it may hold only letters, digits and
// underscores and must differ from the others.
struct OperationCase {
  const char* name;
  Operation operation;
};

// GoogleTest finds this by argument lookup and prints "connect" or "disconnect" in its reports
// instead of the bytes of the struct.
void PrintTo(const OperationCase& c, std::ostream* out) { *out << c.name; }

const OperationCase kOperations[] = {{"connect", Operation::connect}, {"disconnect", Operation::disconnect}};

class StalePidFile : public ConnectTest, public ::testing::WithParamInterface<OperationCase> {};

// The pid file of a helper an earlier run left behind now names an unrelated process
// (the helper ended, the machine restarted, and the pid went to somebody else).
TEST_P(StalePidFile, NamingAnUnrelatedProcessLeavesItAliveAndGoes) {
  auto profile = add_profile("work", "Work", free_port(), free_port());
  select(profile.id);
  TestProcess bystander = start_bystander();
  const fs::path pid_file = paths_.runtime_dir / "helper.pid";
  // Written as a helper's pid file would look, but with the pid of a live process that is no
  // helper.
  vardel::test_support::write_file(pid_file, std::to_string(bystander.pid()) + "\n");

  if (GetParam().operation == Operation::connect) {
    // The pid file is not checked on this path, because the new helper has one of its own in the
    // same place.
    ASSERT_TRUE(connect()) << vardel::test_support::read_file(paths_.logs_dir / "helper.log");
  } else {
    stop_runtime(paths_, std::nullopt, state(), timing_.stop);
    EXPECT_EQ(state().phase, ConnectionPhase::disconnected);
    EXPECT_FALSE(fs::exists(pid_file));
  }
  // A pid alone is not enough to end a process: what runs under it must also prove to be a
  // sidecar.
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(bystander.pid()))) << "an unrelated process was killed";
}

// The lambda gives names such as
// Operations/StalePidFile.NamingAnUnrelatedProcessLeavesItAliveAndGoes/connect, so one operation
// can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Operations, StalePidFile,
                         ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

class EarlierRunsHelper : public ConnectTest, public ::testing::WithParamInterface<OperationCase> {};

// The window was closed while connected: the helper, started under another program
// name through VARDEL_HELPER_BIN, still runs with its pid file. A disconnect (the page
// shows disconnected after the restart) ends it, and so does a connect.
TEST_P(EarlierRunsHelper, UnderAnotherProgramNameIsEnded) {
  // The copy has an unrelated file name, so recognizing the process by the usual program name
  // would fail here.
  fs::path renamed = dir_.path() / "my-agent";
  fs::copy_file(VARDEL_TEST_BINARY_DIR "/tools/dev-helper/vardel-dev-helper", renamed);
  use_helper(renamed);
  auto profile = add_profile("work", "Work", free_port(), free_port());
  select(profile.id);
  const HelperFiles files = helper_files(paths_.runtime_dir, paths_.logs_dir);
  // The same builder and the same path as in a real start, so the leftover listens on the
  // profile's ports and carries the usual configuration file in its command line.
  vardel::test_support::write_file(files.config, build_helper_config(profile, files).dump(2));
  TestProcess leftover({.argv = {renamed.string(), "--config", files.config.string()}});
  // Both files must exist first; before that the leftover is not yet in the state an earlier run
  // leaves behind.
  ASSERT_TRUE(eventually([&] { return fs::exists(files.listen_state) && fs::exists(files.pid); }));

  if (GetParam().operation == Operation::connect) {
    // The leftover holds the very ports this profile needs, so the connect can only succeed if it
    // is ended before the ports are checked.
    ASSERT_TRUE(connect());
    EXPECT_NE(state().helper->child.pid(), static_cast<std::uint32_t>(leftover.pid()));
  } else {
    stop_runtime(paths_, std::nullopt, state(), timing_.stop);
    EXPECT_FALSE(fs::exists(files.pid));
    EXPECT_FALSE(port_in_use("127.0.0.1", profile.http_port));
  }
  // Polled, since the process may take a moment to be gone.
  EXPECT_TRUE(eventually([&] { return !process_alive(static_cast<std::uint32_t>(leftover.pid())); }))
      << "the earlier run's helper still runs";
}

INSTANTIATE_TEST_SUITE_P(Operations, EarlierRunsHelper,
                         ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

class EarlierRunsEngine : public ConnectTest, public ::testing::WithParamInterface<OperationCase> {};

// The tunnel engine writes no pid file; one left running by an earlier run is known by
// the configuration file it was started with, and would otherwise route all traffic.
TEST_P(EarlierRunsEngine, IsEndedThroughItsCommandLine) {
  auto profile = add_profile("work", "Work", free_port(), free_port());
  select(profile.id);
  const fs::path config = tunnel_files(paths_).config;
  // The same file name under another data folder: only the full path tells the two engines apart.
  const fs::path elsewhere = dir_.path() / "other-data" / "runtime" / "tunnel.json";
  auto engine_for = [](const fs::path& file) {
    // The shell waits on its input without starting a child: a child it forked would
    // carry the same command line until it runs its own program.
    return TestProcess({.argv = {"sh", "-c", "read line", "vardel-tunnel", "run", "-c", file.string(),
                                 "--disable-color"},
                        .pipe_stdin = true,
                        .own_process_group = true});
  };
  TestProcess leftover = engine_for(config);
  TestProcess someone_elses = engine_for(elsewhere);
  // Both run as started (their command lines are in place) before anything looks.
  for (const TestProcess* engine : {&leftover, &someone_elses}) {
    const auto pid = static_cast<std::uint32_t>(engine->pid());
    // A process just forked still shows the command line of the test program until it runs sh, and
    // would be missed by the search.
    ASSERT_TRUE(eventually([&] { return vardel::test_support::command_line_of(pid).find("tunnel.json") != std::string::npos; }));
  }

  if (GetParam().operation == Operation::connect) {
    ASSERT_TRUE(connect());
  } else {
    stop_runtime(paths_, std::nullopt, state(), timing_.stop);
  }
  EXPECT_TRUE(eventually([&] { return !process_alive(static_cast<std::uint32_t>(leftover.pid())); }))
      << "the earlier run's engine still runs";
  // Belongs to another data folder, so neither operation may end it.
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(someone_elses.pid())));
}

INSTANTIATE_TEST_SUITE_P(Operations, EarlierRunsEngine,
                         ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that finds an earlier run's helper and engine alive names them and what
// Disconnect will do, and leaves them running; one that finds neither says nothing.
TEST_F(ConnectTest, AStartNamesTheEarlierRunsSidecarsAndLeavesThemRunning) {
  // Stands for the state of a program that has just started. It is separate from the one behind
  // lock_, so it holds no child processes and knows the sidecars only by what it finds.
  RuntimeState fresh;
  look_at_earlier_run(paths_, std::nullopt, fresh);
  // With nothing left running the message stays empty, so an ordinary start shows no notice.
  EXPECT_EQ(fresh.message, "");

  fs::path renamed = dir_.path() / "my-agent";
  fs::copy_file(VARDEL_TEST_BINARY_DIR "/tools/dev-helper/vardel-dev-helper", renamed);
  use_helper(renamed);
  auto profile = add_profile("work", "Work", free_port(), free_port());
  const HelperFiles files = helper_files(paths_.runtime_dir, paths_.logs_dir);
  vardel::test_support::write_file(files.config, build_helper_config(profile, files).dump(2));
  TestProcess helper({.argv = {renamed.string(), "--config", files.config.string()}});
  // The look below happens once and does not wait, so the helper has to be fully up before it; the
  // engine is waited for in the same way.
  ASSERT_TRUE(eventually([&] { return fs::exists(files.listen_state) && fs::exists(files.pid); }));
  TestProcess engine({.argv = {"sh", "-c", "read line", "vardel-tunnel", "run", "-c",
                               tunnel_files(paths_).config.string(), "--disable-color"},
                      .pipe_stdin = true,
                      .own_process_group = true});
  const auto engine_pid = static_cast<std::uint32_t>(engine.pid());
  ASSERT_TRUE(eventually([&] { return vardel::test_support::command_line_of(engine_pid).find("tunnel.json") != std::string::npos; }));

  look_at_earlier_run(paths_, std::nullopt, fresh);
  EXPECT_EQ(fresh.message, "An earlier run of Vardel left its helper (pid " + std::to_string(helper.pid()) +
                               ") and its tunnel engine (pid " + std::to_string(engine_pid) +
                               ") running: all traffic of this machine still goes through their tunnel. Disconnect "
                               "ends them and takes the tunnel's routing back.");
  // Finding the sidecars does not make this run connected: it did not start them, and the phase
  // says so.
  EXPECT_EQ(fresh.phase, ConnectionPhase::disconnected);
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(helper.pid())));
  EXPECT_TRUE(process_alive(engine_pid));

  // The helper ends: the message says what that leaves.
  const auto helper_pid = static_cast<std::uint32_t>(helper.pid());
  vardel::test_support::kill_from_outside(helper_pid);
  // Collects the exit status. Until then the ended process would remain as a zombie with its pid
  // still taken, and the refresh could count it as running.
  helper.wait_exit();
  // The refresh looks at the earlier run again, so the message follows what still runs instead of
  // repeating what the start found.
  refresh_runtime_status(fresh, paths_);
  EXPECT_EQ(fresh.message, "An earlier run of Vardel left its tunnel engine (pid " + std::to_string(engine_pid) +
                               ") running: it captures all traffic of this machine, and with no helper behind it "
                               "every connection fails. Disconnect ends it and takes the tunnel's routing back.");
  // Then the engine: nothing of the earlier run is left.
  engine.kill_now();
  refresh_runtime_status(fresh, paths_);
  // Once the last sidecar is gone the notice gives way to the usual text, not to the empty message
  // from before.
  EXPECT_EQ(fresh.message, "Disconnected");
  EXPECT_EQ(fresh.phase, ConnectionPhase::disconnected);
}

// Checks the wording alone, with made-up pids and no processes. No sidecar gives no message, a
// helper alone only holds its ports, and an engine alone cuts the machine off.
TEST(EarlierRunMessage, NamesWhatRunsAndWhatDisconnectDoes) {
  EXPECT_EQ(earlier_run_message({}), std::nullopt);
  EXPECT_EQ(earlier_run_message({.helper = 41, .engines = {}}),
            "An earlier run of Vardel left its helper (pid 41) running, still serving its proxy ports. Disconnect "
            "ends it.");
  // Several engines share one sentence: only "pid" turns into "pids" with a list, and the rest
  // stays in the singular.
  EXPECT_EQ(earlier_run_message({.helper = std::nullopt, .engines = {42, 43}}),
            "An earlier run of Vardel left its tunnel engine (pids 42, 43) running: it captures all traffic of this "
            "machine, and with no helper behind it every connection fails. Disconnect ends it and takes the tunnel's "
            "routing back.");
}

// The helper is stopped, but another program holds its ports: the pid file stays so
// that the next start can kill what it names; the phase still becomes disconnected.
TEST_F(ConnectTest, DisconnectWhileTheHelpersPortsStayHeldKeepsThePidFile) {
  // The listeners belong to the test process, so stopping the helper does not free these ports.
  Listener http;
  Listener socks;
  // A plain sleep takes the helper's place: it can be stopped but never opened the ports recorded
  // for it.
  auto child = platform::spawn_child(platform::SpawnRequest{.program = "sleep", .arguments = {"300"}});
  ASSERT_TRUE(child) << child.error();
  const fs::path pid_file = paths_.runtime_dir / "helper.pid";
  vardel::test_support::write_file(pid_file, std::to_string(child->pid()) + "\n");
  {
    auto guard = lock_.lock();
    // Put together by hand instead of through connect(), which would refuse ports that are already
    // held.
    HelperProcess helper{{.child = std::move(*child),
                          .log_path = paths_.logs_dir / "helper.log",
                          .pid_path = pid_file,
                          .identity = sidecar_identity(paths_.runtime_dir, std::nullopt, SidecarKind::helper,
                                                       paths_.runtime_dir / "helper.json"),
                          .kind = SidecarKind::helper}};
    helper.profile_id = "work";
    // The recorded ports are those of the listeners, so the stop waits for ports that never become
    // free.
    helper.http_port = http.port();
    helper.socks_port = socks.port();
    (*guard)->helper = std::move(helper);
    (*guard)->phase = ConnectionPhase::connected;
  }
  // The wait always runs out here, so it is cut from the 2 seconds of SetUp.
  timing_.stop.port_free_wait = std::chrono::milliseconds(300);
  stop_runtime(paths_, std::nullopt, state(), timing_.stop);
  EXPECT_EQ(state().phase, ConnectionPhase::disconnected);
  EXPECT_EQ(state().message, "Disconnected");
  EXPECT_FALSE(state().helper);
  // In the ordinary disconnect the same stop removes this file; the ports still being held is what
  // makes the difference.
  EXPECT_TRUE(fs::exists(pid_file));
  EXPECT_TRUE(port_in_use("127.0.0.1", http.port())) << "the other program's listener was touched";
}

// System mode where the proxy settings cannot be written: the connect is rolled back
// (the helper stopped, phase error with the settings' error) and the settings stay as
// they were. GSettings' keyfile backend in a private folder; a file where its folder
// belongs makes every key unwritable. Runs in a fresh child process, so that GLib
// takes these folders (it reads them once per process).
using SettingRead = std::expected<std::optional<platform::ProxyValue>, std::string>;

TEST_F(ConnectTest, SystemModeWhereWritingTheSettingsFailsIsRolledBack) {
  // GLib ends the whole process when a schema that is not installed is asked for, so this has to
  // be known before any setting is opened.
  if (!fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml")) {
    GTEST_SKIP() << "the proxy settings schema is not installed";
  }
  // The threadsafe style starts the test program anew for the child and runs this test from its
  // beginning, whereas the fast style would only fork and keep what GLib has already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path home = dir_.path() / "home";
  // The keyfile backend keeps its file inside a folder of this name, and no folder can be made
  // where a file stands.
  vardel::test_support::write_file(home / ".config" / "glib-2.0" / "settings", "a file where a folder belongs");
  // These variables are set before the child starts, so it inherits them; each one is put back
  // when the test ends.
  vardel::test_support::ScopedEnvironment backend("GSETTINGS_BACKEND", "keyfile");
  vardel::test_support::ScopedEnvironment home_dir("HOME", home.string());
  vardel::test_support::ScopedEnvironment config_home("XDG_CONFIG_HOME", (home / ".config").string());
  // An address that leads nowhere, so nothing in the child reaches the desktop session of whoever
  // runs the test.
  vardel::test_support::ScopedEnvironment no_session_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  auto profile = add_profile("work", "Work", free_port(), free_port());
  select(profile.id, store::ConnectionMode::system);

  // The block runs in the child only and has to end it: status 0 means that every condition of the
  // rollback held.
  EXPECT_EXIT(
      {
        auto read_all = [] {
          // Each field is kept as its value, as unset or as its error, so comparing two such lists
          // also notices a setting that appeared, vanished or stopped being readable.
          std::vector<SettingRead> values;
          auto store = platform::ProxySettingsStore::open_for_reading(platform::ProxyStore::gsettings);
          for (const auto& field : kGnomeSettings) {
            // If the store cannot be opened, every field gets that error, and the list keeps its
            // length.
            values.push_back(store ? store->read(field.setting, field.kind) : std::unexpected(store.error()));
          }
          return values;
        };
        auto before = read_all();
        auto result = connect();
        bool rolled_back = !result && result.error().starts_with("failed to ") && state().phase == ConnectionPhase::error &&
                           state().message == result.error() && !state().helper &&
                           !port_in_use("127.0.0.1", profile.http_port) && read_all() == before;
        if (!rolled_back) {
          // The parent sees only the exit status, so the child prints what went wrong; the death
          // test shows this output when it fails.
          std::fprintf(stderr, "answer: %s\nphase: %s\n", result ? "connected" : result.error().c_str(),
                       std::string(to_string(state().phase)).c_str());
        }
        // The child ran the whole test from its start, with a folder of its own that
        // std::exit would leave behind.
        std::error_code ignored;
        fs::remove_all(dir_.path(), ignored);
        std::exit(rolled_back ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vardel::runtime
