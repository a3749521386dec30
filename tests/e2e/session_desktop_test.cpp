// Vardel with real desktop components from Debian: GNOME Shell's notifications, the
// Xfce panel's tray, the XEmbed tray trayer; and what the tray tells and notices while
// the window is hidden.
#include "tests/e2e/desktop_peers.hpp"
#include "tests/e2e/session_fixture.hpp"

namespace vardel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;

class DesktopSessionTest : public SessionTest {
 protected:
  // What the package installs: the desktop entry (naming this build's program) and the icon.
  void install_desktop_entry() {
    const fs::path source{VARDEL_TEST_SOURCE_DIR};
    auto entry = read_file(source / "shell/gtk/app.vardel.desktop.desktop");
    const auto exec = entry.find("Exec=desktop-shell");
    ASSERT_NE(exec, std::string::npos);
    entry.replace(exec, std::string{"Exec=desktop-shell"}.size(), "Exec=" + shell_binary().string());
    const auto data = home_->path() / "data";
    test_support::write_file(data / "applications/app.vardel.desktop.desktop", entry);
    fs::create_directories(data / "icons/hicolor/64x64/apps");
    fs::copy_file(source / "shell/page/placeholder/logo.png", data / "icons/hicolor/64x64/apps/app.vardel.desktop.png",
                  fs::copy_options::overwrite_existing);
  }

  // The window GNOME Shell has given the focus: "class|title|pid", or empty.
  std::string focused_window(const GnomeShell& shell) const {
    return shell
        .eval("(w => w ? w.get_wm_class() + '|' + w.get_title() + '|' + w.get_pid() : '')"
              "(global.display.focus_window)")
        .get<std::string>();
  }
  // The tray item that the program `pid` registered with the desktop's watcher.
  RegisteredItem tray_item_of(pid_t pid) {
    std::optional<RegisteredItem> item;
    EXPECT_TRUE(eventually([&] {
      for (const auto& each : registered_tray_items()) {
        const auto slash = each.find('/');
        if (slash == std::string::npos) continue;
        // "service/path"; GNOME's extension writes "service@/path".
        auto service = each.substr(0, slash);
        if (service.ends_with('@')) service.pop_back();
        RegisteredItem found{service, each.substr(slash)};
        if (bus_name_pid(found.service) == static_cast<std::uint32_t>(pid) && entry(tray_.layout(found), "Quit") &&
            tray_.item_property(found, "Title") != "Vardel") {
          item = found;
        }
      }
      return item.has_value();
    })) << log() << ::testing::PrintToString(registered_tray_items());
    return item.value_or(RegisteredItem{});
  }
  static std::string window_of(pid_t pid) { return "app.vardel.desktop|Vardel|" + std::to_string(pid); }

  // The program on a data root of its own (other configuration and data folders).
  std::unique_ptr<Background> start_on_other_data_root() {
    for (const auto* sub : {"other-config", "other-data"}) fs::create_directories(home_->path() / sub);
    auto changes = home_->environment();
    changes["DISPLAY"] = display_->name();
    changes["DBUS_SESSION_BUS_ADDRESS"] = session_bus();
    changes["XDG_CONFIG_HOME"] = (home_->path() / "other-config").string();
    changes["XDG_DATA_HOME"] = (home_->path() / "other-data").string();
    for (const auto& [key, value] : extra_environment()) changes[key] = value;
    return std::make_unique<Background>(std::vector<std::string>{shell_binary().string()}, environment_with(changes),
                                        (home_->path() / "other-desktop-shell.log").string());
  }
};

TEST_F(DesktopSessionTest, GnomeShellShowsTheNotificationUnderTheInstalledEntryAndItsClickBringsTheWindowForward) {
  ASSERT_NO_FATAL_FAILURE(install_desktop_entry());
  GnomeShell shell(environment(), home_->path());
  shell.enable_app_indicators();
  start();
  const auto item = tray_item_of(program_->pid());
  ASSERT_TRUE(menu_shows(item, "Hide Vardel"));
  ASSERT_TRUE(eventually([&] { return focused_window(shell) == window_of(program_->pid()); }));
  // Another data root's window comes over it and has the focus.
  auto other = start_on_other_data_root();
  ASSERT_TRUE(eventually([&] { return focused_window(shell) == window_of(other->pid()); })) << focused_window(shell);
  connect_from_tray(item);
  const auto helper = helper_pid();
  ASSERT_TRUE(helper);
  ::kill(static_cast<pid_t>(*helper), SIGKILL);

  // Apart from what GNOME Shell says of the session itself.
  const auto ours = [&shell] {
    auto all = shell.notifications();
    nlohmann::json kept = nlohmann::json::array();
    for (auto& each : all) {
      if (each["source"] != "System Information") kept.push_back(each);
    }
    return kept;
  };
  nlohmann::json shown;
  ASSERT_TRUE(eventually([&] { return !(shown = ours()).empty(); }))
      << "GNOME Shell shows no notification\n" << log() << shell.log();
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["title"], "Vardel disconnected");
  EXPECT_EQ(shown[0]["app"], "app.vardel.desktop.desktop") << "under the installed entry, whatever the instance id";
  EXPECT_EQ(shown[0]["icon"], "app.vardel.desktop");
  const std::string body = shown[0]["body"];
  EXPECT_NE(body.find("Connect again"), std::string::npos) << body;
  EXPECT_EQ(body.find("listening"), std::string::npos) << "no log line: " << body;
  ASSERT_EQ(focused_window(shell), window_of(other->pid()));

  // A click on it, as GNOME Shell's banner and message list take one.
  shell.eval("Main.messageTray.getSources().filter(s => s.title !== 'System Information')"
             ".flatMap(s => s.notifications)[0].activate()");
  // The window of the data root that sent it comes forward, not the other one.
  EXPECT_TRUE(eventually([&] { return focused_window(shell) == window_of(program_->pid()); }))
      << focused_window(shell) << " of "
      << shell.eval("global.get_window_actors().map(a => a.meta_window.get_wm_class() + '|' + a.meta_window.get_title())")
      << "\n" << log();
}

TEST_F(DesktopSessionTest, DunstShowsTheNotificationWithTheIconAndItsActionShowsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(install_desktop_entry());
  const auto icons = home_->path() / "data/icons/hicolor/64x64/apps";
  Dunst dunst(environment(), home_->path(), home_->path() / "config", icons);
  services_ = std::make_unique<StandInServices>(true, false);
  start({"--hidden"});
  const auto item = tray_item();
  ASSERT_TRUE(menu_shows(item, "Show Vardel"));
  connect_from_tray(item);
  const auto helper = helper_pid();
  ASSERT_TRUE(helper);
  ::kill(static_cast<pid_t>(*helper), SIGKILL);
  ASSERT_TRUE(eventually([&] { return dunst.ctl({"count", "displayed"}) == "1\n"; })) << log();
  ASSERT_FALSE(window_shown());

  // Its default action, as the user's click or key gives it.
  dunst.ctl({"action", "0"});
  EXPECT_TRUE(eventually([&] { return window_shown(); })) << log();
  EXPECT_TRUE(menu_shows(item, "Hide Vardel"));

  dunst.ctl({"close"});
  nlohmann::json history;
  ASSERT_TRUE(eventually([&] { return !(history = dunst.history()).empty(); }));
  EXPECT_EQ(history[0]["summary"], "Vardel disconnected") << history.dump();
  EXPECT_EQ(history[0]["appname"], "Vardel");
  EXPECT_EQ(history[0]["default_action_name"], "default");
  EXPECT_EQ(history[0]["icon_path"], (icons / "app.vardel.desktop.png").string()) << history.dump();
}

TEST_F(DesktopSessionTest, ATrayCommandThatFailsWhileNoWindowShowsIsNotifiedWithItsError) {
  overrides_["VARDEL_HELPER_BIN"] = (home_->path() / "no-such-helper").string();
  serve(true);
  start({"--hidden"});
  const auto item = tray_item();
  ASSERT_TRUE(menu_shows(item, "Show Vardel"));
  click(item, std::string("Connect ") + kProfileName);
  ASSERT_TRUE(eventually([&] { return !services_->notifications().empty(); })) << log();
  const auto notifications = services_->notifications();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].summary, "Vardel could not connect");
  EXPECT_NE(notifications[0].body.find("no-such-helper"), std::string::npos) << notifications[0].body;

  // With the window shown its page tells; no notification.
  click(item, "Show Vardel");
  ASSERT_TRUE(eventually([&] { return window_shown(); }));
  ASSERT_TRUE(menu_shows(item, "Hide Vardel"));
  click(item, std::string("Connect ") + kProfileName);
  ASSERT_TRUE(title_is(item, "Vardel: error")) << log();
  EXPECT_EQ(services_->notifications().size(), 1u);
}

TEST_F(DesktopSessionTest, WithAnXEmbedTrayOnlyClosingHidesTheWindow) {
  serve(false);  // no StatusNotifierWatcher: libayatana falls back to the XEmbed tray
  Trayer trayer(environment(), home_->path());
  ASSERT_TRUE(eventually([&] { return system_tray_owned(display_->name()) || !trayer.running(); }));
  ASSERT_TRUE(trayer.running()) << read_file(home_->path() / "trayer.log");
  start();
  ASSERT_TRUE(eventually([&] { return window_shown(); })) << log();
  ASSERT_TRUE(ask_to_close(display_->name(), "Vardel"));
  ASSERT_TRUE(eventually([&] { return !window_shown(); }));
  // A later start finds the program still running and hands it the window's return.
  const auto again = run_once({});
  EXPECT_EQ(again.exit_code, 0) << "closing with a tray only hides the window\n" << log();
  EXPECT_TRUE(program_->running());
  EXPECT_TRUE(eventually([&] { return window_shown(); }));
}

TEST_F(DesktopSessionTest, AHiddenStartWaitsForAPanelWhoseTrayRegistersLater) {
  serve(false);
  start({"--hidden"});
  // The program has looked for a tray host and found none; then the panel starts.
  ASSERT_TRUE(eventually([&] { return log().find("no tray yet") != std::string::npos; })) << log();
  XfcePanel panel(environment(), home_->path(), home_->path() / "config");
  const auto item = tray_item_of(program_->pid());
  EXPECT_TRUE(menu_shows(item, "Show Vardel")) << ::testing::PrintToString(labels(tray_.layout(item)))
                                               << read_file(home_->path() / "xfce4-panel.log");
  EXPECT_FALSE(window_shown());
  EXPECT_TRUE(program_->running());
  program_.reset();
}

TEST_F(DesktopSessionTest, TheStartAtLoginCheckFollowsTheSwitchRunWhileHidden) {
  ASSERT_EQ(run_once({"--start-at-login", "on"}).exit_code, 0);
  serve(true);
  start({"--hidden"});
  const auto item = tray_item();
  ASSERT_TRUE(eventually([&] { return entry(tray_.layout(item), "Start at login")->toggle_state == 1; }));
  auto off = run_once({"--start-at-login", "off"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_TRUE(eventually([&] { return entry(tray_.layout(item), "Start at login")->toggle_state == 0; }));
  ASSERT_EQ(run_once({"--start-at-login", "on"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return entry(tray_.layout(item), "Start at login")->toggle_state == 1; }));
}

}  // namespace
}  // namespace vardel::e2e
