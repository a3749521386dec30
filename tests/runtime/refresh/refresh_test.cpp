// The status refresh notices sidecars that ended on their own. The helper and the
// tunnel are played by sleeping processes, shares by the real vardel-gateway; every
// "crash" is a SIGKILL from outside.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "runtime/process/port_probe.hpp"
#include "runtime/refresh/refresh.hpp"
#include "runtime/shares/shares.hpp"
#include "runtime/system_proxy/system_proxy.hpp"
#include "tests/runtime/shares/support.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// Both gateway starts in these tests use these limits. Five seconds at one poll every 50 ms comes
// to about 100 polls.
constexpr ShareTiming kQuick{.ready_timeout = 5s, .poll_interval = 50ms, .port_free_timeout = 3s};

// The tests share one pattern: fill state_ by hand or through connect_with_share, end a process if
// the case calls for it, call refresh_runtime_status once, then compare state_, the processes and
// the pid files with what was there before.
class RefreshTest : public ::testing::Test {
 protected:
  // The last argument of setenv replaces a value already in the environment. It is set before the
  // test body, so processes the test starts later inherit it too.
  void SetUp() override {
    use_built_gateway();
    // Proxy settings live in memory only: the user's own stay untouched.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  // GoogleTest runs this after a failed ASSERT or a skip as well, and before the members are
  // destroyed, so the children are stopped while their data root still exists.
  void TearDown() override { stop_everything(state_); }

  const store::StoragePaths& paths() const { return root_.paths(); }

  // A connected state: helper, optionally a tunnel, and one running share.
  void connect_with_share(bool with_tunnel) {
    state_.helper = sleeping_helper(paths());
    // The test writes the pid file itself, so that its presence after the refresh tells whether
    // the refresh removed it. The temporary stream closes at the end of the statement, which puts
    // the text on disk.
    std::ofstream(state_.helper->pid_path) << state_.helper->child.pid() << "\n";
    if (with_tunnel) {
      // The sleeper's output goes to tunnel.out, apart from log_path below, so the log holds only
      // what a test puts there.
      state_.tunnel = TunnelProcess{spawn("sleep", {"120"}, root_.path() / "tunnel.out")};
      state_.tunnel->log_path = paths().logs_dir / "tunnel.log";
      state_.tunnel->pid_path = paths().runtime_dir / "tunnel.pid";
      std::ofstream(state_.tunnel->pid_path) << state_.tunnel->child.pid() << "\n";
    }
    share_ = sample_share("s1", store::ShareProtocol::socks, free_port());
    // The helper and any tunnel are already in state_ here, so live_child_pids is asked about a
    // state that includes them.
    auto started = start_share_gateway(paths(), std::nullopt, share_, 1, live_child_pids(state_), kQuick);
    ASSERT_TRUE(started.has_value()) << started.error();
    // The pid is copied before the move on the next line, and it stays usable once the refresh has
    // erased the map entry.
    share_pid_ = started->child.pid();
    state_.running_shares.emplace("s1", std::move(*started));
    state_.phase = ConnectionPhase::connected;
    state_.message = "Connected";
  }

  // Checks the record, the process and the port separately, since an erased entry alone would not
  // show that the gateway stopped. It relies on share_ and share_pid_, which connect_with_share
  // must have filled.
  void expect_share_stopped() {
    EXPECT_TRUE(state_.running_shares.empty());
    EXPECT_FALSE(process_alive(share_pid_));
    EXPECT_FALSE(port_in_use(share_.listen_host, share_.listen_port));
  }

  // Declared before state_ and therefore destroyed after it: the folder outlasts the child handles
  // whose files lie in it.
  DataRoot root_;
  RuntimeState state_;
  store::SharedProxy share_;
  std::uint32_t share_pid_ = 0;
};

// The sidecar's log as it was left: its text, or no file at all.
struct ExitCase {
  const char* label;
  std::optional<std::string> log;
  // Expected both as the state's message and as the message of the recorded end.
  const char* message;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.label; }

// Binary mode keeps "\r\n" as written on every platform. An empty string still creates an empty
// file, while nullopt touches nothing.
void write_log(const fs::path& path, const std::optional<std::string>& text) {
  if (text) std::ofstream(path, std::ios::binary) << *text;
}

class HelperEndedOnItsOwn : public RefreshTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(HelperEndedOnItsOwn, TakesEverythingElseAndShowsItsLastLine) {
  const ExitCase& c = GetParam();
  connect_with_share(true);
  write_log(state_.helper->log_path, c.log);
  // Pids and paths are copied now because the refresh empties both optionals, and the checks below
  // still need them.
  const auto helper_pid = state_.helper->child.pid();
  const auto tunnel_pid = state_.tunnel->child.pid();
  const fs::path helper_pid_file = state_.helper->pid_path;
  const fs::path tunnel_pid_file = state_.tunnel->pid_path;
  kill_from_outside(helper_pid);

  refresh_runtime_status(state_, paths());

  EXPECT_EQ(state_.phase, ConnectionPhase::error);
  EXPECT_EQ(state_.message, c.message);
  EXPECT_FALSE(state_.helper.has_value());
  EXPECT_FALSE(state_.tunnel.has_value());
  EXPECT_FALSE(process_alive(tunnel_pid));
  EXPECT_FALSE(fs::exists(tunnel_pid_file));
  // The pid file of the helper that died stays, while that of the tunnel the refresh had to stop
  // is gone.
  EXPECT_TRUE(fs::exists(helper_pid_file));
  expect_share_stopped();
  // One end for the host to tell: the connection's; the shares went with it.
  ASSERT_EQ(state_.unexpected_ends.size(), 1u);
  EXPECT_EQ(state_.unexpected_ends[0].kind, SidecarKind::helper);
  EXPECT_EQ(state_.unexpected_ends[0].message, c.message);
}

// Only the last line counts: "starting\nbroker refused the client token\n" yields the second line,
// not the empty text after the final break. "last words" is found without a closing break. An
// empty log and a missing one give the same general message.
INSTANTIATE_TEST_SUITE_P(
    Logs, HelperEndedOnItsOwn,
    ::testing::Values(ExitCase{"last_line", "starting\nbroker refused the client token\n",
                               "The helper ended: broker refused the client token"},
                      ExitCase{"crlf_without_final_break", "one\r\ntwo\r\nlast words", "The helper ended: last words"},
                      ExitCase{"empty_log", "", "Helper exited unexpectedly"},
                      ExitCase{"missing_log", std::nullopt, "Helper exited unexpectedly"}),
    [](const auto& info) { return std::string(info.param.label); });

class TunnelEndedOnItsOwn : public RefreshTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(TunnelEndedOnItsOwn, StopsTheHelperAndShowsItsLastLine) {
  const ExitCase& c = GetParam();
  connect_with_share(true);
  write_log(state_.tunnel->log_path, c.log);
  // A decoy: if the refresh read the wrong log, the message would contain "helper line".
  write_log(state_.helper->log_path, std::string("helper line\n"));
  const auto helper_pid = state_.helper->child.pid();
  const fs::path helper_pid_file = state_.helper->pid_path;
  const fs::path tunnel_pid_file = state_.tunnel->pid_path;
  kill_from_outside(state_.tunnel->child.pid());

  refresh_runtime_status(state_, paths());

  EXPECT_EQ(state_.phase, ConnectionPhase::error);
  EXPECT_EQ(state_.message, c.message);
  EXPECT_FALSE(state_.tunnel.has_value());
  EXPECT_FALSE(state_.helper.has_value());
  EXPECT_FALSE(process_alive(helper_pid));
  EXPECT_FALSE(fs::exists(helper_pid_file));
  // Unlike the helper's file in the test above, the tunnel's is removed even though the tunnel
  // ended by itself.
  EXPECT_FALSE(fs::exists(tunnel_pid_file));
  ASSERT_EQ(state_.unexpected_ends.size(), 1u);
  EXPECT_EQ(state_.unexpected_ends[0].kind, SidecarKind::engine);
  EXPECT_EQ(state_.unexpected_ends[0].message, c.message);
  expect_share_stopped();
}

INSTANTIATE_TEST_SUITE_P(Logs, TunnelEndedOnItsOwn,
                         ::testing::Values(ExitCase{"last_line", "tun: device busy\n", "The tunnel engine ended: tun: device busy"},
                                           ExitCase{"empty_log", "", "Tunnel exited unexpectedly"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RefreshTest, HelperThatSwitchedTheSystemProxyPutsItBack) {
  if (!system_proxy_supported()) GTEST_SKIP() << "no proxy settings store on this machine";
  state_.helper = sleeping_helper(paths(), 18080);
  // Set by hand, because enable_system_proxy below gets only the folder and the port and cannot
  // mark the helper in state_.
  state_.helper->system_proxy_enabled = true;
  state_.helper->mode = store::ConnectionMode::system;
  state_.phase = ConnectionPhase::connected;
  ASSERT_TRUE(enable_system_proxy(paths().runtime_dir, 18080).has_value());
  // Without this check, the missing backup at the end could also mean that none was ever made.
  ASSERT_TRUE(system_proxy_backup_exists(paths().runtime_dir));
  kill_from_outside(state_.helper->child.pid());

  refresh_runtime_status(state_, paths());

  EXPECT_EQ(state_.phase, ConnectionPhase::error);
  EXPECT_FALSE(state_.helper.has_value());
  // A successful restore deletes the backup.
  EXPECT_FALSE(system_proxy_backup_exists(paths().runtime_dir));
}

TEST_F(RefreshTest, EndedShareGatewayIsDroppedSilently) {
  connect_with_share(false);
  auto other = start_share_gateway(paths(), std::nullopt, sample_share("s2", store::ShareProtocol::http, free_port()),
                                   1, live_child_pids(state_), kQuick);
  ASSERT_TRUE(other.has_value()) << other.error();
  const auto other_pid = other->child.pid();
  state_.running_shares.emplace("s2", std::move(*other));
  // Copied while the "s1" entry still exists; the refresh erases it.
  const fs::path pid_file = state_.running_shares.at("s1").pid_path;
  std::ofstream(pid_file) << share_pid_ << "\n";
  kill_from_outside(share_pid_);

  refresh_runtime_status(state_, paths());

  EXPECT_FALSE(state_.running_shares.contains("s1"));
  ASSERT_TRUE(state_.running_shares.contains("s2"));
  EXPECT_EQ(state_.running_shares.at("s2").child.pid(), other_pid);
  EXPECT_TRUE(process_alive(other_pid));
  EXPECT_EQ(state_.phase, ConnectionPhase::connected);
  EXPECT_EQ(state_.message, "Connected");
  EXPECT_TRUE(state_.helper.has_value());
  EXPECT_TRUE(fs::exists(pid_file));
  // Phase and message stay as they were, yet the end is still recorded, with the share's id to
  // tell which one it was.
  ASSERT_EQ(state_.unexpected_ends.size(), 1u);
  EXPECT_EQ(state_.unexpected_ends[0].kind, SidecarKind::gateway);
  EXPECT_EQ(state_.unexpected_ends[0].share_id, "s1");
}

TEST_F(RefreshTest, LiveSidecarsAreLeftAlone) {
  connect_with_share(true);
  const auto helper_pid = state_.helper->child.pid();
  refresh_runtime_status(state_, paths());
  EXPECT_EQ(state_.phase, ConnectionPhase::connected);
  EXPECT_EQ(state_.message, "Connected");
  ASSERT_TRUE(state_.helper.has_value());
  // The same pid shows that the helper was kept, not replaced by a new one.
  EXPECT_EQ(state_.helper->child.pid(), helper_pid);
  EXPECT_TRUE(state_.tunnel.has_value());
  EXPECT_TRUE(state_.running_shares.contains("s1"));
  EXPECT_TRUE(process_alive(share_pid_));
  EXPECT_TRUE(state_.unexpected_ends.empty());
}

struct PhaseCase {
  const char* label;
  ConnectionPhase before;
  ConnectionPhase after;
  const char* message_after;
};

void PrintTo(const PhaseCase& c, std::ostream* out) { *out << c.label; }

class WithoutHelper : public RefreshTest, public ::testing::WithParamInterface<PhaseCase> {};

// state_ has no helper here, and no process is started. Only the phase and message set below can
// steer the result.
TEST_P(WithoutHelper, OnlyAConnectedPhaseBecomesDisconnected) {
  const PhaseCase& c = GetParam();
  state_.phase = c.before;
  state_.message = "earlier text";
  refresh_runtime_status(state_, paths());
  EXPECT_EQ(state_.phase, c.after);
  EXPECT_EQ(state_.message, c.message_after);
}

// "connected" cannot hold without a helper, so it turns into "Disconnected". The other two phases
// keep "earlier text", so an earlier error remains readable after a refresh.
INSTANTIATE_TEST_SUITE_P(
    Phases, WithoutHelper,
    ::testing::Values(PhaseCase{"connected", ConnectionPhase::connected, ConnectionPhase::disconnected, "Disconnected"},
                      PhaseCase{"error", ConnectionPhase::error, ConnectionPhase::error, "earlier text"},
                      PhaseCase{"disconnected", ConnectionPhase::disconnected, ConnectionPhase::disconnected,
                                "earlier text"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vardel::runtime
