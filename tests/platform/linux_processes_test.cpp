// The Linux answers about processes and ports, checked against real processes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "platform/child_process.hpp"
#include "platform/linux/proc_files.hpp"
#include "platform/processes.hpp"
#include "tests/support/files.hpp"
#include "tests/support/waiting.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/process.hpp"

namespace vardel::platform {
namespace {

using vardel::test_support::eventually;
using vardel::test_support::process_alive;
using vardel::test_support::TempDir;

// A listener fixture started as a child, with the port and grandchild it reported.
struct StartedListener {
  ChildProcess child;
  std::uint16_t port = 0;
  // Stays 0 when the fixture reports no grandchild.
  std::uint32_t grandchild = 0;
};

// Returns once the port file exists, and throws if the child cannot be started or the file does
// not appear in time. The file holds the port and then, if there is one, the grandchild's pid.
StartedListener start_listener(const std::filesystem::path& folder, std::vector<std::string> options = {}) {
  // The pid and a random number keep the names apart when one folder serves several listeners.
  auto port_file = folder / ("port-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  std::vector<std::string> arguments{port_file.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  auto child = spawn_child(SpawnRequest{.program = LISTENER_FIXTURE, .arguments = arguments});
  if (!child) throw std::runtime_error(child.error());
  if (!eventually([&] { return std::filesystem::exists(port_file); })) throw std::runtime_error("no port file");
  std::istringstream text(vardel::test_support::read_file(port_file));
  StartedListener started{std::move(*child)};
  unsigned port = 0;
  text >> port >> started.grandchild;
  started.port = static_cast<std::uint16_t>(port);
  return started;
}

TEST(LinuxSpawn, ChildLeadsItsOwnProcessGroup) {
  TempDir folder;
  auto listener = start_listener(folder.path());
  // A process leads its group when the group's id equals its own pid.
  EXPECT_EQ(vardel::test_support::process_group_of(listener.child.pid()), static_cast<long>(listener.child.pid()));
  // Being outside the test's group is what allows the child's group to be killed without hitting
  // the test.
  EXPECT_NE(vardel::test_support::process_group_of(listener.child.pid()), static_cast<long>(::getpgrp()));
  kill_process_tree(listener.child.pid());
  listener.child.wait();
}

TEST(LinuxSpawn, DescriptorsOfThisProgramStayHere) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are the standard streams, which a child has in any case, so a lower number
  // would prove nothing.
  ASSERT_GE(leaked, 3);
  // The descriptor stays open here until the tool has ended. Inside the shell, /proc/self is the
  // shell itself, so `test -e` looks at the child's descriptors and returns 1 when this one is
  // absent.
  auto run = run_tool("sh", {"-c", "test -e /proc/self/fd/" + std::to_string(leaked)}, ToolOutput::discard);
  ::close(leaked);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 1);
}

TEST(LinuxListeners, FindsTheOwnersOfIpv4AndIpv6Listeners) {
  TempDir folder;
  auto listener = start_listener(folder.path());
  asio::io_context io;
  // Port 0 lets the system choose. This IPv6 listener belongs to the test itself, so its owner is
  // the test's own pid.
  asio::ip::tcp::acceptor v6(io, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
  std::uint16_t own_port = v6.local_endpoint().port();
  // Binding and then closing yields a port number that was free a moment ago, for the case that
  // expects no owner.
  asio::ip::tcp::acceptor free_probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t unused_port = free_probe.local_endpoint().port();
  free_probe.close();

  struct Case {
    std::vector<std::uint16_t> ports;
    std::vector<std::uint32_t> pids;
  } cases[] = {
      {{listener.port}, {listener.child.pid()}},
      {{own_port}, {static_cast<std::uint32_t>(::getpid())}},
      {{unused_port}, {}},
      {{}, {}},
  };
  // No ports asked for must give no pids, not the owner of every listener.
  for (const auto& c : cases) {
    auto pids = pids_listening_on(c.ports);
    EXPECT_EQ(pids, c.pids);
  }
  // Both at once: each pid once, in the order of the process table.
  std::vector<std::uint16_t> both{listener.port, own_port};
  auto pids = pids_listening_on(both);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(std::find(pids.begin(), pids.end(), listener.child.pid()), pids.end());
  kill_process_tree(listener.child.pid());
  listener.child.wait();
}

TEST(LinuxImageName, IsTheExecutablesFileName) {
  TempDir folder;
  auto listener = start_listener(folder.path());
  EXPECT_EQ(process_image_name(listener.child.pid()), "unrelated-listener");
  // This number, 1073741822, is far above the highest pid Linux hands out, 4194304, so it cannot
  // belong to a process.
  EXPECT_FALSE(process_image_name(0x3ffffffe));
  kill_process_tree(listener.child.pid());
  listener.child.wait();
}

// `options` go to the listener fixture after the path of its port file.
struct TreeCase {
  const char* name;
  std::vector<std::string> options;
};

class LinuxKillTree : public ::testing::TestWithParam<TreeCase> {};

// The child and its own child die, whether the grandchild stayed in the group or
// left it for a session of its own, and whether or not SIGTERM is ignored.
TEST_P(LinuxKillTree, EndsChildAndGrandchild) {
  TempDir folder;
  auto listener = start_listener(folder.path(), GetParam().options);
  bool has_grandchild = listener.grandchild != 0;
  if (has_grandchild) {
    // Seen alive first, so that its absence later is the work of the kill.
    ASSERT_TRUE(process_alive(listener.grandchild));
  }
  kill_process_tree(listener.child.pid());
  listener.child.wait();
  // 128 + 9 is 137. The same code is expected in every case, so the child must end by SIGKILL even
  // where SIGTERM would have been enough.
  EXPECT_EQ(listener.child.exit_code(), 128 + SIGKILL);
  if (has_grandchild) {
    // The grandchild is not this program's own child and cannot be waited for, so its end is
    // polled.
    EXPECT_TRUE(eventually([&] { return !process_alive(listener.grandchild); }));
  }
}

// A grandchild in its own session is out of reach of a signal to the child's group, so that case
// needs the tree to be followed by parentage.
INSTANTIATE_TEST_SUITE_P(Cases, LinuxKillTree,
                         ::testing::Values(TreeCase{"alone", {}}, TreeCase{"ignoring_term", {"--ignore-term"}},
                                           TreeCase{"grandchild_in_group", {"--grandchild", "same-group"}},
                                           TreeCase{"grandchild_in_own_session", {"--grandchild", "new-session"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// 2147483648 is one more than a signed 32-bit pid can hold and would turn negative. The test's own
// pid and group are tried too, so a signal sent by mistake could end the test run itself.
TEST(LinuxKillTree, LeavesThisProgramAndEveryoneElseAloneForOutOfRangePids) {
  TempDir folder;
  auto bystander = start_listener(folder.path());
  // 0 would address this program's group, 4294967295 (as -1) every process, 1 is init.
  for (std::uint32_t pid : {0u, 1u, 4294967295u, 2147483648u, static_cast<std::uint32_t>(::getpid())}) {
    kill_process_tree(pid);
    kill_process_group(pid);
  }
  kill_process_group(static_cast<std::uint32_t>(::getpgrp()));  // the group this test runs in
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
  // An error counts as "exited" and fails the check, so the bystander has to be positively seen
  // running.
  EXPECT_FALSE(bystander.child.has_exited().value_or(true));
  kill_process_tree(bystander.child.pid());
  bystander.child.wait();
}

}  // namespace
}  // namespace vardel::platform
