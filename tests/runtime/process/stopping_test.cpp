// Stopping sidecars: a child with its tree, a process named by a pid file, and
// leftovers found by the ports they hold. Real processes throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <sstream>

#include "platform/child_process.hpp"
#include "runtime/process_inspection.hpp"
#include "tests/platform/fixture_support.hpp"

namespace vardel::runtime {
namespace {

using platform::ChildProcess;
using platform::SpawnRequest;
using vardel::testing::eventually;
using vardel::testing::process_alive;
using vardel::testing::TemporaryFolder;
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
  std::istringstream text(vardel::testing::read_file(port_file));
  StartedListener started{std::move(*child)};
  unsigned port = 0;
  text >> port >> started.grandchild;
  started.port = static_cast<std::uint16_t>(port);
  return started;
}

ChildProcess start_sleeper() {
  auto child = platform::spawn_child(SpawnRequest{.program = REPORT_FIXTURE, .arguments = {"sleep", "60"}});
  if (!child) throw std::runtime_error(child.error());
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
  TemporaryFolder folder;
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
  TemporaryFolder folder;
  // The child ends on its own; its grandchild in the same group lives on.
  auto listener = start_listener(HELPER_LISTENER_FIXTURE, folder.path(), {"--grandchild", "same-group"});
  ::kill(static_cast<pid_t>(listener.child.pid()), SIGUSR1);
  ASSERT_TRUE(eventually([&] { return listener.child.has_exited().value_or(false); }));
  ASSERT_TRUE(process_alive(listener.grandchild));
  stop_child_process(listener.child);
  EXPECT_EQ(listener.child.exit_code(), kLeftAlone);
  EXPECT_TRUE(eventually([&] { return !process_alive(listener.grandchild); }));
}

TEST(KillRecordedProcess, HonoursOnlyAPlainDecimalPid) {
  TemporaryFolder folder;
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
    ChildProcess victim = start_sleeper();
    auto pid_file = folder.path() / "helper.pid";
    vardel::testing::write_file(pid_file, c.contents(victim.pid()));
    kill_recorded_process(pid_file);
    EXPECT_EQ(end_and_report(victim), c.kills ? kKilled : kLeftAlone) << c.name;
    EXPECT_TRUE(std::filesystem::exists(pid_file)) << c.name;  // the caller removes it
  }
  ChildProcess bystander = start_sleeper();
  kill_recorded_process(folder.path() / "missing.pid");
  kill_recorded_process(folder.path());  // a folder, not a file
  EXPECT_EQ(end_and_report(bystander), kLeftAlone);
}

TEST(KillStaleListeners, EndsOnlyOwnSidecarsOnTheGivenPorts) {
  TemporaryFolder folder;
  struct Case {
    const char* name;
    const char* program;
    bool port_listed;
    bool killed;
  } cases[] = {
      {"helper on a listed port", HELPER_LISTENER_FIXTURE, true, true},
      {"gateway on a listed port", GATEWAY_LISTENER_FIXTURE, true, true},
      {"other program on a listed port", UNRELATED_LISTENER_FIXTURE, true, false},
      {"helper on another port", HELPER_LISTENER_FIXTURE, false, false},
  };
  std::vector<StartedListener> listeners;
  std::vector<std::uint16_t> ports;
  for (const auto& c : cases) {
    listeners.push_back(start_listener(c.program, folder.path(), {"--grandchild", "new-session"}));
    if (c.port_listed) ports.push_back(listeners.back().port);
  }
  ports.push_back(0);  // nobody listens on port 0
  kill_stale_listeners(ports);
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
  TemporaryFolder folder;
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
