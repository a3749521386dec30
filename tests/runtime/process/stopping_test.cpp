// Stopping sidecars: a child with its tree, a process named by a pid file, and
// leftovers found by the ports they hold. Real processes throughout.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/child_process.hpp"
#include "runtime/process/port_probe.hpp"
#include "runtime/process/process_stop.hpp"
#include "tests/support/files.hpp"
#include "tests/support/waiting.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/process.hpp"

namespace vardel::runtime {

inline void PrintTo(RecordedProcess verdict, std::ostream* out) {
  *out << (verdict == RecordedProcess::ours ? "ours" : verdict == RecordedProcess::stale ? "stale" : "gone");
}

namespace {

using platform::ChildProcess;
using platform::SpawnRequest;
using vardel::test_support::eventually;
using vardel::test_support::process_alive;
using vardel::test_support::TempDir;
using namespace std::chrono_literals;

struct StartedListener {
  ChildProcess child;
  std::uint16_t port = 0;
  std::uint32_t grandchild = 0;
};

StartedListener start_listener(const char* program, const std::filesystem::path& folder,
                               std::vector<std::string> options = {}) {
  static int counter = 0;
  auto port_file = folder / ("port-" + std::to_string(++counter));
  std::vector<std::string> arguments{port_file.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  auto child = platform::spawn_child(SpawnRequest{.program = program, .arguments = arguments});
  if (!child) throw std::runtime_error(child.error());
  if (!eventually([&] { return std::filesystem::exists(port_file); })) throw std::runtime_error("no port file");
  std::istringstream text(vardel::test_support::read_file(port_file));
  StartedListener started{std::move(*child)};
  unsigned port = 0;
  text >> port >> started.grandchild;
  started.port = static_cast<std::uint16_t>(port);
  return started;
}

// Sleeps up to a minute; the extra arguments only show in its command line.
ChildProcess start_sleeper(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments{"sleep", "60"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  auto child = platform::spawn_child(SpawnRequest{.program = REPORT_FIXTURE, .arguments = arguments});
  if (!child) throw std::runtime_error(child.error());
  // A sidecar writes its pid file once it runs; until the new program is in place its
  // command line reads empty.
  const std::uint32_t pid = child->pid();
  if (!eventually([&] { return vardel::test_support::command_line_of(pid).find("sleep") != std::string::npos; })) {
    throw std::runtime_error("the sleeper did not start");
  }
  return std::move(*child);
}

// Who ended the child: SIGKILL means the code under test did; SIGUSR1 (sent by the
// test afterwards) means it was still running and left alone.
int end_and_report(ChildProcess& child) {
  ::kill(static_cast<pid_t>(child.pid()), SIGUSR1);
  child.wait();
  return child.exit_code().value_or(-1);
}
constexpr int kKilled = 128 + SIGKILL;
constexpr int kLeftAlone = 128 + SIGUSR1;

struct StopCase {
  const char* name;
  std::vector<std::string> options;
};

class StopChildProcess : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopChildProcess, EndsTheTreeAndFreesThePort) {
  TempDir folder;
  auto listener = start_listener(HELPER_LISTENER_FIXTURE, folder.path(), GetParam().options);
  ASSERT_TRUE(port_in_use("127.0.0.1", listener.port));
  stop_child_process(listener.child);
  EXPECT_EQ(listener.child.exit_code(), kKilled);
  EXPECT_TRUE(listener.child.has_exited().value_or(false));
  if (listener.grandchild != 0) {
    EXPECT_TRUE(eventually([&] { return !process_alive(listener.grandchild); }));
  }
  EXPECT_TRUE(wait_for_port("127.0.0.1", listener.port, false, 3));
}

INSTANTIATE_TEST_SUITE_P(Cases, StopChildProcess,
                         ::testing::Values(StopCase{"alone", {}}, StopCase{"ignoring_term", {"--ignore-term"}},
                                           StopCase{"grandchild_in_group", {"--grandchild", "same-group"}},
                                           StopCase{"grandchild_in_own_session", {"--grandchild", "new-session"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StopChildProcessAfterExit, StillEndsTheGroupButNoReusedPid) {
  TempDir folder;
  // The child ends on its own; its grandchild in the same group lives on.
  auto listener = start_listener(HELPER_LISTENER_FIXTURE, folder.path(), {"--grandchild", "same-group"});
  ::kill(static_cast<pid_t>(listener.child.pid()), SIGUSR1);
  ASSERT_TRUE(eventually([&] { return listener.child.has_exited().value_or(false); }));
  ASSERT_TRUE(process_alive(listener.grandchild));
  stop_child_process(listener.child);
  EXPECT_EQ(listener.child.exit_code(), kLeftAlone);
  EXPECT_TRUE(eventually([&] { return !process_alive(listener.grandchild); }));
}

// What became of a process that took over the id of a child which had ended on its
// own, once the program stopped that child: bit 0 set when it was ended with the
// child's group, bit 1 set when it had been given the child's id.
enum GroupReuse { kNewcomerEnded = 1, kNewcomerHasTheId = 2, kNoPrivateNamespace = 77, kSetupFailed = 78 };

// Runs as the first process of a private pid namespace, with a /proc of its own.
int newcomer_after_group_reuse() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return kNoPrivateNamespace;
  }
  auto child = platform::spawn_child(SpawnRequest{.program = REPORT_FIXTURE, .arguments = {"sleep", "60"}});
  if (!child) return kSetupFailed;
  const pid_t id = static_cast<pid_t>(child->pid());
  ::kill(id, SIGKILL);
  // The program notices the end (as a status refresh does) before it stops the child.
  if (!eventually([&] { return child->has_exited().value_or(false); })) return kSetupFailed;
  {
    // The namespace's next process gets the child's id, if that id is free.
    std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
    last_pid << id - 1;
    if (!last_pid.flush()) return kNoPrivateNamespace;
  }
  // A newcomer that leads a process group of its own, as every sidecar does.
  auto newcomer = platform::spawn_child(SpawnRequest{.program = REPORT_FIXTURE, .arguments = {"sleep", "60"}});
  if (!newcomer) return kSetupFailed;
  stop_child_process(*child);
  int outcome = end_and_report(*newcomer) == kKilled ? kNewcomerEnded : 0;
  if (static_cast<pid_t>(newcomer->pid()) == id) outcome |= kNewcomerHasTheId;
  return outcome;
}

// A fresh pid namespace (and mount namespace, for its /proc) whose first process runs
// the body; its exit code, or kNoPrivateNamespace. When the first process ends, the
// kernel ends every other process of the namespace.
int in_private_pid_namespace(int (*body)()) {
  pid_t runner = ::fork();
  if (runner < 0) return kSetupFailed;
  if (runner == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNoPrivateNamespace);
    pid_t first = ::fork();
    if (first < 0) ::_exit(kSetupFailed);
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::_exit(body());
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kSetupFailed);
  }
  int status = 0;
  while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kSetupFailed;
}

// Reaping a child frees its id, and with it the id of the process group it led. Were
// the group ended after that, it could reach a newcomer that took the id over and
// leads a group of its own. A private pid namespace lets the test ask the kernel for
// exactly that id (ns_last_pid).
TEST(StopChildProcessAfterExit, NeverReachesANewcomerThatCouldTakeTheGroupIdOver) {
  int outcome = in_private_pid_namespace(newcomer_after_group_reuse);
  if (outcome == kNoPrivateNamespace) GTEST_SKIP() << "no private pid and mount namespace here";
  ASSERT_NE(outcome, kSetupFailed);
  EXPECT_EQ(outcome & kNewcomerEnded, 0) << "the newcomer was ended with the stopped child's process group"
                                         << ((outcome & kNewcomerHasTheId) ? " (it had been given the child's id)" : "");
  // The child's id stays taken until it is reaped, so the newcomer never gets it.
  EXPECT_EQ(outcome & kNewcomerHasTheId, 0);
}

// The identity a helper started with this configuration file gets.
SidecarIdentity helper_identity(const std::filesystem::path& config) {
  return SidecarIdentity{"--config", config.string(), "vardel-helper.exe"};
}

TEST(KillRecordedProcess, HonoursOnlyAPlainDecimalPid) {
  TempDir folder;
  const auto config = folder.path() / "helper.json";
  struct Case {
    const char* name;
    std::string (*contents)(std::uint32_t pid);
    bool kills;
  } cases[] = {
      {"number and line break", [](std::uint32_t pid) { return std::to_string(pid) + "\n"; }, true},
      {"leading plus", [](std::uint32_t pid) { return "+" + std::to_string(pid); }, true},
      {"surrounding whitespace", [](std::uint32_t pid) { return " \t" + std::to_string(pid) + "\r\n"; }, true},
      {"negative", [](std::uint32_t pid) { return "-" + std::to_string(pid); }, false},
      {"text", [](std::uint32_t) { return std::string("helper"); }, false},
      {"empty", [](std::uint32_t) { return std::string(); }, false},
      {"above u32", [](std::uint32_t pid) { return std::to_string(4294967296ULL + pid); }, false},
      {"invalid utf-8", [](std::uint32_t pid) { return std::to_string(pid) + "\xFF"; }, false},
  };
  for (const auto& c : cases) {
    // A stand-in sidecar: its command line hands it the configuration file.
    ChildProcess victim = start_sleeper({"--config", config.string()});
    auto pid_file = folder.path() / "helper.pid";
    vardel::test_support::write_file(pid_file, c.contents(victim.pid()));
    kill_recorded_process(pid_file, helper_identity(config));
    EXPECT_EQ(end_and_report(victim), c.kills ? kKilled : kLeftAlone) << c.name;
    EXPECT_TRUE(std::filesystem::exists(pid_file)) << c.name;  // the caller removes it
  }
  ChildProcess bystander = start_sleeper();
  kill_recorded_process(folder.path() / "missing.pid", helper_identity(config));
  kill_recorded_process(folder.path(), helper_identity(config));  // a folder, not a file
  EXPECT_EQ(end_and_report(bystander), kLeftAlone);
}

// A pid file outlives its sidecar (the window was closed, the machine restarted): the
// pid it names may belong to anybody by now. Only the sidecar it belongs to is killed,
// whatever its program is called; a file naming anything else is stale and goes.
TEST(KillRecordedProcess, KillsOnlyTheSidecarTheFileBelongsTo) {
  TempDir folder;
  const auto config = folder.path() / "runtime" / "helper.json";
  const auto other_config = folder.path() / "elsewhere" / "helper.json";
  using FileClock = std::filesystem::file_time_type::clock;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // How long before the process started the pid file was last written; nothing:
    // written after it started, as a sidecar writes it.
    std::optional<std::chrono::seconds> written_before_start;
    RecordedProcess verdict;
  } cases[] = {
      {"its sidecar", {"--config", config.string()}, std::nullopt, RecordedProcess::ours},
      // The wall clock stepped forward after the file was written (NTP after a resume):
      // the kernel's boot time moved with it, and the process now seems to have started
      // after its own pid file.
      {"its sidecar, the file 5 s older than the process", {"--config", config.string()}, std::chrono::seconds(5),
       RecordedProcess::ours},
      {"its sidecar, the file an hour older than the process", {"--config", config.string()}, std::chrono::hours(1),
       RecordedProcess::ours},
      {"another program", {}, std::nullopt, RecordedProcess::stale},
      {"another program that took the pid over after the file was written", {}, std::chrono::seconds(30),
       RecordedProcess::stale},
      {"a sidecar of another data folder", {"--config", other_config.string()}, std::nullopt, RecordedProcess::stale},
      {"the file named without the option", {config.string()}, std::nullopt, RecordedProcess::stale},
  };
  for (const auto& c : cases) {
    const auto before_start = FileClock::now();
    ChildProcess victim = start_sleeper(c.arguments);
    auto pid_file = folder.path() / "helper.pid";
    vardel::test_support::write_file(pid_file, std::to_string(victim.pid()) + "\n");
    if (c.written_before_start) std::filesystem::last_write_time(pid_file, before_start - *c.written_before_start);
    EXPECT_EQ(kill_recorded_process(pid_file, helper_identity(config)), c.verdict) << c.name;
    bool ours = c.verdict == RecordedProcess::ours;
    EXPECT_EQ(end_and_report(victim), ours ? kKilled : kLeftAlone) << c.name;
    // A stale file is deleted; the file of a killed sidecar is left to the caller.
    EXPECT_EQ(std::filesystem::exists(pid_file), ours) << c.name;
  }
}

TEST(KillRecordedProcess, AProcessThatIsGoneLeavesTheFileAlone) {
  TempDir folder;
  const auto config = folder.path() / "helper.json";
  ChildProcess ended = start_sleeper({"--config", config.string()});
  const std::uint32_t pid = ended.pid();
  end_and_report(ended);  // reaped: the pid names no process now (or, rarely, an unrelated one)
  auto pid_file = folder.path() / "helper.pid";
  vardel::test_support::write_file(pid_file, std::to_string(pid));
  auto verdict = kill_recorded_process(pid_file, helper_identity(config));
  EXPECT_NE(verdict, RecordedProcess::ours);
  if (verdict == RecordedProcess::gone) EXPECT_TRUE(std::filesystem::exists(pid_file));
}

// Sidecars that write no pid file (the tunnel engine) are found by how they were started.
TEST(KillSidecarsOf, EndsOnlyProcessesStartedWithTheConfiguration) {
  TempDir folder;
  const auto config = folder.path() / "tunnel.json";
  const SidecarIdentity engine{"-c", config.string(), "vardel-tunnel.exe"};
  ChildProcess leftover = start_sleeper({"run", "-c", config.string(), "-D", "data"});
  ChildProcess other_folder = start_sleeper({"run", "-c", (folder.path() / "other" / "tunnel.json").string()});
  ChildProcess spared = start_sleeper({"run", "-c", config.string()});
  ChildProcess unrelated = start_sleeper();
  const std::uint32_t spared_pids[] = {spared.pid()};
  kill_sidecars_of(engine, spared_pids);
  EXPECT_EQ(end_and_report(leftover), kKilled);
  EXPECT_EQ(end_and_report(other_folder), kLeftAlone);
  EXPECT_EQ(end_and_report(spared), kLeftAlone);
  EXPECT_EQ(end_and_report(unrelated), kLeftAlone);
}

// The guard against ending this program's own tree, for real: a child of this test
// asks to kill the tree of its parent (this test process) and its own; both are
// refused, so it lives to exit with its own code.
TEST(KillGuard, NeverEndsTheTreeOfTheCallerOrItsAncestors) {
  EXPECT_EXIT(
      {
        kill_process_tree(static_cast<std::uint32_t>(::getppid()));
        kill_process_tree(static_cast<std::uint32_t>(::getpid()));
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(KillStaleListeners, EndsOnlyOwnSidecarsOnTheGivenPorts) {
  TempDir folder;
  struct Case {
    const char* name;
    const char* program;
    bool port_listed;
    bool killed;
    bool own_child = false;
  } cases[] = {
      {"helper on a listed port", HELPER_LISTENER_FIXTURE, true, true},
      {"stand-in helper on a listed port", DEV_HELPER_LISTENER_FIXTURE, true, true},
      {"gateway on a listed port", GATEWAY_LISTENER_FIXTURE, true, true},
      {"other program on a listed port", UNRELATED_LISTENER_FIXTURE, true, false},
      {"helper on another port", HELPER_LISTENER_FIXTURE, false, false},
      {"running child of this program on a listed port", GATEWAY_LISTENER_FIXTURE, true, false, true},
  };
  std::vector<StartedListener> listeners;
  std::vector<std::uint16_t> ports;
  std::vector<std::uint32_t> own_children;
  for (const auto& c : cases) {
    listeners.push_back(start_listener(c.program, folder.path(), {"--grandchild", "new-session"}));
    if (c.port_listed) ports.push_back(listeners.back().port);
    if (c.own_child) own_children.push_back(listeners.back().child.pid());
  }
  ports.push_back(0);  // nobody listens on port 0
  kill_stale_listeners(ports, own_children);
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    EXPECT_EQ(end_and_report(listeners[i].child), cases[i].killed ? kKilled : kLeftAlone) << cases[i].name;
    if (cases[i].killed) {
      EXPECT_TRUE(eventually([&] { return !process_alive(listeners[i].grandchild); })) << cases[i].name;
    } else {
      EXPECT_TRUE(process_alive(listeners[i].grandchild)) << cases[i].name;
      ::kill(static_cast<pid_t>(listeners[i].grandchild), SIGKILL);
    }
  }
}

TEST(KillStaleListeners, NoPortsNoKilling) {
  TempDir folder;
  auto listener = start_listener(HELPER_LISTENER_FIXTURE, folder.path());
  kill_stale_listeners({});
  EXPECT_EQ(end_and_report(listener.child), kLeftAlone);
}

}  // namespace
}  // namespace vardel::runtime

namespace vardel::runtime {
namespace {

using asio::ip::tcp;

// A sidecar that served a client and then went away leaves its side of the connection
// in TIME_WAIT; the port is free for the next sidecar all the same.
TEST(PortProbesAfterClients, TimeWaitLeftByAServerIsNotInUse) {
  asio::io_context io;
  tcp::socket client(io);
  std::uint16_t port = 0;
  {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    client.connect(listener.local_endpoint());
    tcp::socket served = listener.accept();
    served.close();  // the server closes first, as a killed sidecar does
    char byte = 0;
    asio::error_code ignored;
    client.read_some(asio::buffer(&byte, 1), ignored);
    client.close();
  }
  EXPECT_FALSE(port_unavailable("127.0.0.1", port));
  EXPECT_FALSE(port_in_use("127.0.0.1", port));
  // A live listener that set the same option still holds the port.
  tcp::acceptor again(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_TRUE(port_unavailable("127.0.0.1", port));
}

}  // namespace
}  // namespace vardel::runtime
