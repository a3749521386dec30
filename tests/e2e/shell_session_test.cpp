// Vardel in the desktop session: the real desktop-shell on a virtual display and on the
// session bus of the dbus-run-session that ctest starts this program under, with the
// stand-in helper as its sidecar, a stand-in tray host (StatusNotifierWatcher) and a
// stand-in notification server made by the tests. The menu is driven as a tray host
// drives it, through the item's D-Bus menu.
#include "tests/e2e/session_fixture.hpp"

namespace vardel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;

// Drives the running program from outside, through its tray menu and sometimes its page, and
// checks what a user would notice: window, tray title, notifications, stored files and processes.
// A test first calls serve() to choose whether there is a tray host, then launches the program
// with start() or through a WebDriver session, then looks up the tray item and clicks its entries
// by label. The program acts in another process, so effects of a click are mostly awaited with
// eventually() or a waiting helper. A check made once, without waiting, usually says that the
// effect must already be complete at that point.
TEST_F(SessionTest, TheTrayItemRegistersAndItsMenuRunsTheCommandsTheWayThePageDoes) {
  serve(true);
  start();
  const auto item = tray_item();
  // The label turns to "Hide Vardel" once the window is shown. Waiting for it keeps the full
  // comparison below from reading the menu too early.
  ASSERT_TRUE(menu_shows(item, "Hide Vardel")) << ::testing::PrintToString(labels(tray_.layout(item)));
  const auto menu = tray_.layout(item);
  // The whole list is compared, so a missing, additional or reordered entry fails as well.
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Hide Vardel", std::string("Connect ") + kProfileName,
                                                     "Proxy mode", "System proxy mode", "Tunnel mode",
                                                     "Start at login", "Reconnect at start", "Quit"}));
  EXPECT_EQ(entry(menu, "Proxy mode")->toggle_type, "radio");
  EXPECT_EQ(entry(menu, "Proxy mode")->toggle_state, 1);
  EXPECT_EQ(entry(menu, "Start at login")->toggle_type, "checkmark");
  EXPECT_EQ(tray_.item_property(item, "Title"), "Vardel: disconnected");
  EXPECT_EQ(tray_.item_property(item, "IconName"), "network-offline");

  // The radio items switch the stored mode, as the page's mode switch does.
  click(item, "Tunnel mode");
  EXPECT_TRUE(eventually([&] { return read_file(paths_.settings_file).find("\"tunnel\"") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return entry(tray_.layout(item), "Tunnel mode")->toggle_state == 1; }));
  // Back to proxy mode before connecting, because the mode entries are disabled while a connection
  // is up.
  click(item, "Proxy mode");
  EXPECT_TRUE(eventually([&] { return read_file(paths_.settings_file).find("\"proxy\"") != std::string::npos; }));

  connect_from_tray(item);
  // Read before Quit, since the pid file is gone afterwards and the pid is still needed to check
  // that the helper ended.
  const auto helper = helper_pid();
  ASSERT_TRUE(helper);
  EXPECT_TRUE(menu_shows(item, std::string("Disconnect ") + kProfileName));
  EXPECT_EQ(tray_.item_property(item, "IconName"), "network-transmit-receive");
  EXPECT_FALSE(entry(tray_.layout(item), "System proxy mode")->enabled) << "modes switch while disconnected only";

  // Quit disconnects first, then the program ends.
  click(item, "Quit");
  EXPECT_TRUE(eventually([&] { return !program_->running(); })) << log();
  // Checked once, without waiting: the helper must already be gone when the program itself has
  // ended.
  EXPECT_FALSE(process_alive(static_cast<pid_t>(*helper)));
  EXPECT_FALSE(fs::exists(paths_.runtime_dir / "helper.pid"));
  // The fallback is the wrong answer on purpose: if the key were missing, value() would return
  // true and the check would fail. The other preference checks choose their fallbacks the same
  // way.
  EXPECT_EQ(preferences().value("endedConnected", true), false);
  EXPECT_TRUE(services_->notifications().empty()) << "nothing the user did is notified";
}


// Through the page's own bridge, once it is loaded: connect, then start the share.
void connect_and_start_share(Session& page, const std::string& share_id) {
  // A fatal assertion returns from this function only, not from the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE to stop there too.
  ASSERT_TRUE(page.wait_until("document.readyState === 'complete' && window.vardelBridge"));
  ASSERT_TRUE(page.invoke("connect")["ok"].get<bool>());
  const auto started = page.invoke("start_share", nlohmann::json{{"shareId", share_id}});
  ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
}

TEST_F(SessionTest, QuitDisconnectsStopsTheRunningSharesAndEnds) {
  auto share = test_support::sample_share("s1", store::ShareProtocol::socks, test_support::free_port());
  // Stored before the program starts, so that the page can start the share by its id alone.
  ASSERT_TRUE(store::save_shares(paths_, {share}));
  serve(true);
  // The page starts the share: the window through WebKitWebDriver, its commands through the bridge.
  WebDriver driver(environment(), home_->path());
  {
    Session page(driver, shell_binary().string(), {"--automation"});
    ASSERT_NO_FATAL_FAILURE(connect_and_start_share(page, "s1"));
    ASSERT_TRUE(accepts_connections(share.listen_port));
    // The driver launches the program here, not start(), so its pid has to be looked up instead of
    // being taken from program_.
    const auto shell = running_shell();
    ASSERT_NE(shell, 0);
    const auto helper = helper_pid();
    ASSERT_TRUE(helper);

    const auto item = tray_item();
    // Waits until the tray knows of the connection, so that Quit is clicked in the connected state
    // this test is about.
    ASSERT_TRUE(title_is(item, "Vardel: connected, proxy mode"));
    click(item, "Quit");
    EXPECT_TRUE(eventually([&] { return !process_alive(shell); })) << "Quit ends the program";
    EXPECT_FALSE(process_alive(static_cast<pid_t>(*helper)));
    EXPECT_FALSE(accepts_connections(share.listen_port)) << "the share's gateway was stopped";
    EXPECT_FALSE(fs::exists(paths_.runtime_dir / "helper.pid"));
    EXPECT_TRUE(services_->notifications().empty());
  }
}

TEST_F(SessionTest, AWindowHiddenInTheTrayHidesThePageWhichThenStopsPolling) {
  serve(true);
  WebDriver driver(environment(), home_->path());
  Session page(driver, shell_binary().string(), {"--automation"});
  ASSERT_TRUE(page.wait_until("document.readyState === 'complete' && window.vardelBridge"));
  const auto item = tray_item();
  // The page must have been visible first, or the hidden state awaited below would not prove a
  // change.
  ASSERT_TRUE(page.wait_until("document.visibilityState === 'visible'"));
  click(item, "Hide Vardel");
  ASSERT_TRUE(eventually([&] { return !window_shown(); }));
  EXPECT_TRUE(page.wait_until("document.visibilityState === 'hidden' && document.hidden"))
      << "a hidden window's page is hidden (Page Visibility), so it stops polling";
  click(item, "Show Vardel");
  ASSERT_TRUE(eventually([&] { return window_shown(); }));
  EXPECT_TRUE(page.wait_until("document.visibilityState === 'visible'"));
}

TEST_F(SessionTest, AReconnectThatFailsIsNotified) {
  // Written before the start, this record makes the program believe that its last run ended while
  // connected and that reconnecting is wanted.
  test_support::write_file(paths_.config_dir / "desktop-session.json",
                           R"({"startAtLogin": false, "reconnectAtStart": true, "endedConnected": true})");
  // No program exists at this path, so the automatic connection attempt cannot succeed.
  overrides_["VARDEL_HELPER_BIN"] = (home_->path() / "no-such-helper").string();
  serve(true);
  start({"--hidden"});
  ASSERT_TRUE(eventually([&] { return !services_->notifications().empty(); })) << log();
  const auto notifications = services_->notifications();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].summary, "Vardel could not reconnect");
  const auto item = tray_item();
  // After the failure the menu offers Connect again, so the user can retry by hand.
  EXPECT_TRUE(menu_shows(item, std::string("Connect ") + kProfileName));
}

TEST_F(SessionTest, WithATrayHostClosingHidesTheWindowAndTheTrayShowsItAgain) {
  serve(true);
  start();
  const auto item = tray_item();
  ASSERT_TRUE(eventually([&] { return window_shown(); }));
  // This only asks the window to close; the program decides what follows. With a tray host it
  // hides, and in the next test, without one, the same request ends it.
  ASSERT_TRUE(ask_to_close(display_->name(), "Vardel"));
  ASSERT_TRUE(eventually([&] { return !window_shown(); }));
  EXPECT_TRUE(menu_shows(item, "Show Vardel"));
  EXPECT_TRUE(program_->running()) << "closing with a tray host only hides the window";
  click(item, "Show Vardel");
  EXPECT_TRUE(eventually([&] { return window_shown(); }));
  EXPECT_TRUE(menu_shows(item, "Hide Vardel"));
}

// Without a tray there would be no menu to bring a hidden window back, so closing has to end the
// program.
TEST_F(SessionTest, WithoutATrayHostClosingEndsTheProgram) {
  serve(false);
  start();
  ASSERT_TRUE(eventually([&] { return window_shown(); })) << log();
  ASSERT_TRUE(ask_to_close(display_->name(), "Vardel"));
  EXPECT_TRUE(eventually([&] { return !program_->running(); })) << log();
}

TEST_F(SessionTest, StartAtLoginWritesAValidEntryAndTheFlagAndTheCheckItemAgree) {
  const auto entry_path = autostart("app.vardel.desktop.desktop");
  // Runs before serve(), so the flag has to work without the tray host and without a window being
  // open.
  auto on = run_once({"--start-at-login", "on"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  ASSERT_TRUE(fs::exists(entry_path));
  const auto text = read_file(entry_path);
  // The newline closes the match, so --hidden must be the last argument and a login start opens no
  // window.
  EXPECT_NE(text.find("Exec=" + shell_binary().string() + " --hidden\n"), std::string::npos) << text;
  const auto validated = run_to_end({"desktop-file-validate", entry_path.string()}, environment());
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
  EXPECT_EQ(validated.out, "");
  EXPECT_EQ(preferences().value("startAtLogin", false), true);

  // A hidden start with a tray host maps no window; the check item shows the flag's setting.
  serve(true);
  start({"--hidden"});
  const auto item = tray_item();
  // Seeing "Show Vardel" means that the program is up and its window is hidden. Only then does the
  // single check that no window is shown say anything; made earlier, it would pass merely because
  // nothing had started.
  ASSERT_TRUE(menu_shows(item, "Show Vardel"));
  EXPECT_FALSE(window_shown());
  EXPECT_EQ(entry(tray_.layout(item), "Start at login")->toggle_state, 1);

  // The check item removes the entry, as --start-at-login off does.
  click(item, "Start at login");
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry_path); }));
  EXPECT_TRUE(eventually([&] { return entry(tray_.layout(item), "Start at login")->toggle_state == 0; }));
  EXPECT_EQ(preferences().value("startAtLogin", true), false);
  // Puts the entry back through the menu, so that the flag below has something to remove while the
  // program is still running.
  click(item, "Start at login");
  EXPECT_TRUE(eventually([&] { return fs::exists(entry_path); }));
  auto off = run_once({"--start-at-login", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_FALSE(fs::exists(entry_path));
}

// The tray host is missing, so --hidden gives way: a window that stayed hidden could not be
// reached.
TEST_F(SessionTest, AHiddenStartWithoutATrayHostShowsTheWindow) {
  serve(false);
  start({"--hidden"});
  EXPECT_TRUE(eventually([&] { return window_shown(); })) << log();
}

// The parameter says whether "Reconnect at start" is switched on before the kill, so one test body
// covers both settings.
class ReconnectTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReconnectTest, AfterAKillTheNextStartConnectsAgainOnlyWhenReconnectIsOn) {
  const bool reconnect = GetParam();
  serve(true);
  start({"--hidden"});
  auto item = tray_item();
  // Nothing is clicked in the other case, which therefore also checks that reconnecting is off by
  // default.
  if (reconnect) {
    click(item, "Reconnect at start");
    ASSERT_TRUE(eventually([&] { return preferences().value("reconnectAtStart", false); }));
  }
  connect_from_tray(item);
  // SIGKILL leaves the program no chance to write anything, so the record must reach the disk
  // while the connection is up. Killing before that would make the next start see a run that had
  // not ended connected.
  ASSERT_TRUE(eventually([&] { return preferences().value("endedConnected", false); }));
  const auto first_helper = helper_pid();
  ::kill(program_->pid(), SIGKILL);
  // The second start must not meet the first process still alive.
  ASSERT_TRUE(eventually([&] { return !program_->running(); }));

  start({"--hidden"});
  item = tray_item();
  if (reconnect) {
    EXPECT_TRUE(title_is(item, "Vardel: connected, proxy mode")) << log();
    EXPECT_NE(helper_pid(), first_helper);
  } else {
    EXPECT_TRUE(menu_shows(item, std::string("Connect ") + kProfileName));
    EXPECT_EQ(tray_.item_property(item, "Title"), "Vardel: disconnected");
  }
  EXPECT_TRUE(services_->notifications().empty());
}

// The lambda names the two runs .../On and .../Off; without it they would be called .../0 and
// .../1.
INSTANTIATE_TEST_SUITE_P(Reconnect, ReconnectTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// The wanted disconnect comes first and must leave the list empty, so the single notification
// counted at the end can only come from the killed helper.
TEST_F(SessionTest, AHelperThatEndsWhileHiddenGivesExactlyOneNotificationAndADisconnectNone) {
  serve(true);
  start({"--hidden"});
  const auto item = tray_item();
  connect_from_tray(item);
  click(item, std::string("Disconnect ") + kProfileName);
  ASSERT_TRUE(title_is(item, "Vardel: disconnected"));
  EXPECT_TRUE(services_->notifications().empty()) << "a Disconnect raises nothing";

  connect_from_tray(item);
  const auto helper = helper_pid();
  ASSERT_TRUE(helper);
  ASSERT_FALSE(window_shown());
  // Taken before the signal, so the measured time covers the whole way from the kill to the
  // notification.
  const auto killed = std::chrono::steady_clock::now();
  ::kill(static_cast<pid_t>(*helper), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !services_->notifications().empty(); }, 5s)) << "no notification within 5 s";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
  // The refresh ran without a page: the record is cleared and the tray shows the end.
  EXPECT_TRUE(title_is(item, "Vardel: error"));
  EXPECT_TRUE(eventually([&] { return preferences().value("endedConnected", true) == false; }));
  // Fetched after the title and the record have settled, so a second notification raised along the
  // way would be counted too.
  const auto notifications = services_->notifications();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].summary, "Vardel disconnected");
  // Two texts are accepted: the first with any detail after its prefix, the second only as a
  // whole.
  EXPECT_TRUE(notifications[0].body.starts_with("The helper ended: ") ||
              notifications[0].body == "Helper exited unexpectedly")
      << notifications[0].body;
}

// The gateway this test's program started for the share: the pid its pid file names,
// when that process runs the gateway program with this share's configuration.
std::optional<pid_t> share_gateway_pid(const store::StoragePaths& paths, const std::string& share_id) {
  std::ifstream file(paths.runtime_dir / ("share-" + share_id + ".pid"));
  pid_t pid = 0;
  // A missing or empty file fails the read. Zero and negative numbers are refused because kill()
  // takes them for process groups, and -1 for every process it may signal.
  if (!(file >> pid) || pid <= 0) return std::nullopt;
  const fs::path process = "/proc/" + std::to_string(pid);
  std::error_code error;
  // A pid file can outlive its process and the pid can be reused, so the number alone proves
  // nothing. Reading the link fails once the process is gone, and a different program gives a
  // different path.
  const auto program = fs::read_symlink(process / "exe", error);
  if (error || program != fs::path(VARDEL_GATEWAY)) return std::nullopt;
  const auto config = (paths.runtime_dir / ("share-" + share_id + ".json")).string();
  // The kernel ends each argument in cmdline with a NUL byte. Searching with that byte included
  // requires the argument to end in this path, so "share-s1.json.bak" does not match
  // "share-s1.json".
  if (read_file(process / "cmdline").find(config + '\0') == std::string::npos) return std::nullopt;
  return pid;
}

TEST_F(SessionTest, AShareGatewayThatEndsWhileHiddenGivesExactlyOneNotificationAndTheShareStops) {
  auto share = test_support::sample_share("s1", store::ShareProtocol::socks, test_support::free_port());
  // The notification text checked below quotes this name, not the id "s1".
  share.name = "Team share";
  ASSERT_TRUE(store::save_shares(paths_, {share}));
  serve(true);
  // Shares start from the page: the window through WebKitWebDriver, its commands through the bridge.
  WebDriver driver(environment(), home_->path());
  Session page(driver, shell_binary().string(), {"--automation"});
  ASSERT_NO_FATAL_FAILURE(connect_and_start_share(page, "s1"));
  ASSERT_TRUE(accepts_connections(share.listen_port));
  const auto shell = running_shell();
  ASSERT_NE(shell, 0);
  std::optional<pid_t> gateway;
  // The lambda stores each look in gateway, so the last successful one is kept for the kill.
  // Polling is needed because a newly forked child still shows its parent's program until it has
  // executed the gateway.
  ASSERT_TRUE(eventually([&] { return (gateway = share_gateway_pid(paths_, "s1")).has_value(); }))
      << "no gateway of this test's share runs";
  EXPECT_TRUE(services_->notifications().empty()) << "starting a share raises nothing";

  const auto item = tray_item();
  ASSERT_TRUE(title_is(item, "Vardel: connected, proxy mode"));
  click(item, "Hide Vardel");
  ASSERT_TRUE(eventually([&] { return !window_shown(); }));

  const auto killed = std::chrono::steady_clock::now();
  ::kill(*gateway, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !services_->notifications().empty(); }, 5s)) << "no notification within 5 s";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
  auto notifications = services_->notifications();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].summary, "Share stopped");
  EXPECT_EQ(notifications[0].body, "The gateway of the share \"Team share\" ended unexpectedly.");

  // The share shows as stopped to the page; the connection it shared stays up.
  const auto snapshot = page.invoke("load_snapshot");
  ASSERT_TRUE(snapshot["ok"].get<bool>()) << snapshot.dump();
  const auto& statuses = snapshot["value"]["shareStatuses"];
  ASSERT_EQ(statuses.size(), 1u) << snapshot.dump();
  EXPECT_EQ(statuses[0]["shareId"], "s1");
  EXPECT_EQ(statuses[0]["running"], false) << statuses.dump();
  EXPECT_EQ(snapshot["value"]["connection"]["phase"], "connected");
  EXPECT_EQ(tray_.item_property(item, "Title"), "Vardel: connected, proxy mode");
  EXPECT_FALSE(accepts_connections(share.listen_port));
  // Counted again after load_snapshot, because reading the share's status must not report the same
  // end a second time.
  EXPECT_EQ(services_->notifications().size(), 1u) << "the page's look at the share raises nothing more";
}

}  // namespace
}  // namespace vardel::e2e
