// Quit from the tray after "Reconnect at start" brought the connection back: connected
// from the tray of a real panel (xfce4-panel), desktop-shell killed, started again
// with --hidden; Quit must end whatever runs, however it came to be: the helper's
// ports are closed within 10 s of Quit. Once the reconnect is up, and while it still
// comes up (its helper held at a gate when Quit is clicked).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/e2e/panel_session_fixture.hpp"

namespace vardel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

// The helper through a gate: a FIFO named by VARDEL_TEST_HELPER_GATE holds its start
// until the test writes a line, so that a connect is caught while it runs.
fs::path gated_helper(const fs::path& folder) {
  const auto script = folder / "gated-helper";
  test_support::write_file(script, std::string("#!/bin/sh\n") +
                                       "if [ -n \"$VARDEL_TEST_HELPER_GATE\" ]; then read line < "
                                       "\"$VARDEL_TEST_HELPER_GATE\"; fi\n" +
                                       "exec '" + VARDEL_DEV_HELPER + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Opens the gate's writing end once the gated helper waits at it; -1 until then.
int gate_writer(const fs::path& gate) { return ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

class QuitAfterReconnectTest : public PanelSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitAfterReconnectTest, QuitDisconnectsWhatTheReconnectStarted) {
  const bool while_connecting = GetParam();
  auto profiles = store::load_profiles(paths_);
  ASSERT_TRUE(profiles && profiles->size() == 1u);
  const auto http_port = profiles->front().http_port;
  const auto socks_port = profiles->front().socks_port;
  overrides_["VARDEL_HELPER_BIN"] = gated_helper(home_->path()).string();
  const auto gate = home_->path() / "helper-gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write_panel_configuration(home_->path() / "config");
  const auto session = log_in();
  const auto& tray = session->tray();

  start({"--hidden"});
  auto item = wait_for_item(*session, program_->pid());
  ASSERT_TRUE(item);
  ASSERT_TRUE(tray.click(*item, "Reconnect at start"));
  ASSERT_TRUE(eventually([&] { return preferences().value("reconnectAtStart", false); }));
  ASSERT_TRUE(tray.click(*item, std::string("Connect ") + kProfileName));
  ASSERT_TRUE(title_is(*session, *item, "Vardel: connected, proxy mode")) << log();
  ASSERT_TRUE(eventually([&] { return preferences().value("endedConnected", false); }));
  ::kill(program_->pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !program_->running(); }));

  if (while_connecting) overrides_["VARDEL_TEST_HELPER_GATE"] = gate.string();
  start({"--hidden"});
  int writer = -1;
  if (while_connecting) {
    ASSERT_TRUE(eventually([&] { return (writer = gate_writer(gate)) >= 0; }, 60s)) << "no reconnect came\n" << log();
    ASSERT_TRUE(eventually([&] { return (item = program_item(*session, program_->pid())).has_value(); }, 60s))
        << log();
    ASSERT_TRUE(eventually([&] { return entry(tray.layout(*item), "Quit").has_value(); }));
  } else {
    item = wait_for_item(*session, program_->pid());
    ASSERT_TRUE(item);
    ASSERT_TRUE(title_is(*session, *item, "Vardel: connected, proxy mode")) << log();
    ASSERT_TRUE(accepts_connections(http_port));
  }
  ASSERT_TRUE(tray.click(*item, "Quit"));
  const auto quit = std::chrono::steady_clock::now();
  if (writer >= 0) {
    EXPECT_EQ(::write(writer, "\n", 1), 1);  // the helper held at the gate goes on
    ::close(writer);
  }
  ASSERT_TRUE(eventually([&] { return !program_->running(); }, 30s)) << log();
  // A helper left behind is let through its gate: it comes up, unless it was stopped.
  const auto left = helper_pid();
  ASSERT_TRUE(eventually([&] {
    return !left || !process_alive(static_cast<pid_t>(*left)) || accepts_connections(http_port);
  })) << "the helper neither ended nor came up";
  const auto until_ten_seconds_after_quit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(quit + 10s - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  EXPECT_TRUE(eventually([&] { return !accepts_connections(http_port) && !accepts_connections(socks_port); },
                         until_ten_seconds_after_quit))
      << "the helper's ports are still open 10 s after Quit";
  EXPECT_FALSE(fs::exists(paths_.runtime_dir / "helper.pid"));
  EXPECT_EQ(preferences().value("endedConnected", true), false);
}

INSTANTIATE_TEST_SUITE_P(Quit, QuitAfterReconnectTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WhileItConnects" : "OnceConnected"; });

}  // namespace
}  // namespace vardel::e2e
