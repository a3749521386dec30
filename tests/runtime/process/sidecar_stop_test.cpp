// The one stop of every sidecar: which processes each set of steps ends, and whether
// the pid file stays. Real processes, a real pid file and a real listener.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime/sidecar/sidecar.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vardel::test_support::eventually;
using vardel::test_support::Process;
using vardel::test_support::TempDir;

constexpr int kKilled = 128 + SIGKILL;

// A sleeper whose command line shows the extra arguments; running once they do.
std::vector<std::string> sleeper_argv(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{REPORT_FIXTURE, "sleep", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

bool shows_sleep(std::uint32_t pid) {
  return eventually([&] { return vardel::test_support::command_line_of(pid).find("sleep") != std::string::npos; });
}

// This run's child: ended (and reaped) when the test leaves, whatever happened.
struct GuardedSidecar {
  RunningSidecar sidecar;
  ~GuardedSidecar() {
    if (sidecar.child.exit_code()) return;
    (void)sidecar.child.terminate();
    sidecar.child.wait();
  }
};

GuardedSidecar start_child(const fs::path& pid_file, const SidecarIdentity& identity) {
  auto argv = sleeper_argv({});
  auto child = platform::spawn_child(
      platform::SpawnRequest{.program = argv[0], .arguments = {argv.begin() + 1, argv.end()}});
  if (!child) throw std::runtime_error(child.error());
  if (!shows_sleep(child->pid())) throw std::runtime_error("the child did not start");
  return GuardedSidecar{{std::move(*child), fs::path(), pid_file, identity, SidecarKind::helper}};
}

// Who the pid file names: a process started with the sidecar's configuration (ours),
// or any other program.
enum class Recorded { ours, another_program };

struct StopCase {
  const char* name;
  // Only the pid file is known (an earlier run's sidecar): the child is left out.
  bool pid_file_only;
  bool stop_child;
  bool end_recorded;
  PidFileAfterStop pid_file;
  Recorded recorded = Recorded::ours;
  bool port_held = false;
  // What is expected afterwards.
  bool child_stopped = false;
  bool recorded_ended = false;
  bool pid_file_stays = false;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class SidecarStopSteps : public ::testing::TestWithParam<StopCase> {};

TEST_P(SidecarStopSteps, EndWhatTheyNameAndLeaveThePidFileAsNamed) {
  const StopCase& c = GetParam();
  TempDir folder;
  const fs::path config = folder.path() / "helper.json";
  const fs::path pid_file = folder.path() / "helper.pid";
  const SidecarIdentity identity{"--config", config.string(), "vardel-helper.exe"};

  Process recorded({.argv = sleeper_argv(c.recorded == Recorded::ours
                                             ? std::vector<std::string>{"--config", config.string()}
                                             : std::vector<std::string>{}),
                    .own_process_group = true});
  ASSERT_TRUE(shows_sleep(static_cast<std::uint32_t>(recorded.pid())));
  vardel::test_support::write_file(pid_file, std::to_string(recorded.pid()) + "\n");
  GuardedSidecar guarded = start_child(pid_file, identity);

  asio::io_context io;
  const std::uint16_t port = vardel::test_support::free_port();
  std::optional<asio::ip::tcp::acceptor> holder;
  if (c.port_held) {
    holder.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  SidecarStop steps{.stop_child = c.stop_child, .end_recorded = c.end_recorded, .pid_file = c.pid_file};
  steps.held_ports = {.host = "127.0.0.1", .ports = {port}, .wait = 300ms, .spared = {}};
  if (c.pid_file_only) {
    stop_sidecar(pid_file, identity, steps);
  } else {
    stop_sidecar(guarded.sidecar, steps);
  }

  EXPECT_EQ(guarded.sidecar.child.exit_code() == kKilled, c.child_stopped);
  if (c.recorded_ended) {
    EXPECT_EQ(recorded.wait_exit(10s), kKilled);
  } else {
    EXPECT_TRUE(recorded.running());
  }
  EXPECT_EQ(fs::exists(pid_file), c.pid_file_stays);
}

using P = PidFileAfterStop;
const StopCase kStopCases[] = {
    // name, pid file only, stop child, end recorded, pid file, recorded, port held,
    // child stopped, recorded ended, pid file stays
    {"everything_goes", false, true, true, P::remove, Recorded::ours, false, true, true, false},
    {"the_recorded_process_is_not_looked_up", false, true, false, P::remove, Recorded::ours, false, true, false, false},
    {"the_file_is_kept_for_the_next_start", false, true, false, P::keep, Recorded::ours, false, true, false, true},
    {"a_rollback_ends_the_recorded_process", false, true, true, P::keep, Recorded::ours, false, true, true, true},
    {"ended_by_itself_is_left_as_it_is", false, false, false, P::keep, Recorded::ours, false, false, false, true},
    {"free_ports_let_the_file_go", false, true, true, P::remove_once_ports_free, Recorded::ours, false, true, true,
     false},
    {"a_port_still_held_keeps_the_file", false, true, true, P::remove_once_ports_free, Recorded::ours, true, true,
     true, true},
    {"an_earlier_runs_leftover_goes", true, false, true, P::remove, Recorded::ours, false, false, true, false},
    {"an_ended_leftover_lets_the_file_go", true, false, true, P::remove_once_ended, Recorded::ours, false, false,
     true, false},
    {"a_leftover_still_running_keeps_the_file", true, false, false, P::remove_once_ended, Recorded::ours, false,
     false, false, true},
    {"a_file_naming_another_program_goes", true, false, true, P::remove_once_ended, Recorded::another_program, false,
     false, false, false},
    {"another_program_is_never_ended", false, true, true, P::keep, Recorded::another_program, false, true, false,
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SidecarStopSteps, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vardel::runtime
