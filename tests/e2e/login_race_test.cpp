// The first login after a crash in system mode with "Start at login" on: both autostart
// entries (the start in the tray, and the one-shot repair of the proxy settings) are
// started by a real session launcher (dex) in a session as it is at login: a session
// bus of its own on which dconf's settings service is not running yet, and a real
// panel with its tray (xfce4-panel). Whichever of the two takes the data root first,
// every login must end with the settings put back, one running program, its item in
// the panel's tray, and no dialog.
#include <signal.h>

#include <sstream>

#include "platform/file_lock.hpp"
#include "tests/e2e/panel_session_fixture.hpp"

namespace vardel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;

constexpr const char* kStartEntry = "app.vardel.desktop.desktop";
constexpr const char* kRepairEntry = "app.vardel.desktop-repair-proxy.desktop";

// How the launcher starts the two entries.
enum class Launch {
  together,      // dex -a: every entry of the autostart folder at once
  // The start's entry by dex, and a few milliseconds after the start runs the repair
  // entry's command (dex itself takes longer than that to start).
  hidden_first,
};

struct LoginCase {
  std::string label;
  Launch launch;
  int logins;
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.label; }

class LoginRaceTest : public PanelSessionTest, public ::testing::WithParamInterface<LoginCase> {
 protected:
  EnvironmentChanges extra_environment() const override {
    return {{"GSETTINGS_BACKEND", "dconf"},
            {"XDG_CURRENT_DESKTOP", "XFCE"},
            // The machine's own autostart entries and defaults stay out of the session.
            {"XDG_CONFIG_DIRS", (home_->path() / "xdg").string()}};
  }

  std::string gsettings(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"gsettings"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto run = run_to_end(argv, environment());
    EXPECT_EQ(run.exit_code, 0) << "gsettings: " << run.err;
    auto out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::vector<std::string> proxy_settings() const {
    std::vector<std::string> values;
    for (const auto& [schema, key] : kSettings) values.push_back(gsettings({"get", schema, key}));
    return values;
  }
  static constexpr std::pair<const char*, const char*> kSettings[] = {
      {"org.gnome.system.proxy", "mode"},      {"org.gnome.system.proxy", "autoconfig-url"},
      {"org.gnome.system.proxy.http", "host"}, {"org.gnome.system.proxy.http", "port"},
      {"org.gnome.system.proxy.https", "host"}};

  // Connected in system mode from the tray, then desktop-shell and its helper killed.
  // Leaves the settings the crash left, whose values before the switch it answers.
  std::vector<std::string> crash_in_system_mode() {
    auto session = log_in();
    gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
    gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "'http://corp/wpad.dat'"});
    gsettings({"set", "org.gnome.system.proxy.http", "host", "'proxy.corp'"});
    const auto before = proxy_settings();
    const auto on = run_once({"--start-at-login", "on"});
    EXPECT_EQ(on.exit_code, 0) << on.err;
    start({"--hidden"});
    const auto item = wait_for_item(*session, program_->pid());
    if (!item) return before;
    const auto& tray = session->tray();
    EXPECT_TRUE(eventually([&] { return tray.click(*item, "System proxy mode"); }));
    EXPECT_TRUE(eventually([&] { return entry(tray.layout(*item), "System proxy mode")->toggle_state == 1; }));
    EXPECT_TRUE(tray.click(*item, std::string("Connect ") + kProfileName));
    EXPECT_TRUE(title_is(*session, *item, "Vardel: connected, system proxy mode"))
        << log() << read_file(paths_.logs_dir / "helper.log");
    EXPECT_NE(proxy_settings(), before);
    EXPECT_TRUE(fs::exists(autostart(kRepairEntry)));
    const auto helper = helper_pid();
    ::kill(program_->pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !program_->running(); }));
    program_.reset();
    if (helper) {
      ::kill(-static_cast<pid_t>(*helper), SIGKILL);  // the helper this test's program started
      EXPECT_TRUE(eventually([&] { return !process_alive(static_cast<pid_t>(*helper)); }));
    }
    return before;
  }

  // What the crash left, kept aside so that every login starts from it.
  void keep_crashed_state() {
    fs::create_directories(home_->path() / "crashed");
    for (const char* folder : {"config", "data"}) {
      fs::copy(home_->path() / folder, home_->path() / "crashed" / folder, fs::copy_options::recursive);
    }
  }
  void bring_back_crashed_state() {
    for (const char* folder : {"config", "data"}) {
      fs::remove_all(home_->path() / folder);
      fs::copy(home_->path() / "crashed" / folder, home_->path() / folder, fs::copy_options::recursive);
    }
  }

  std::unique_ptr<Background> launch(const std::vector<std::string>& arguments, const std::string& log_name) {
    std::vector<std::string> argv{"dex"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<Background>(argv, environment(), (home_->path() / log_name).string());
  }
  // The command of an entry's Exec line (these hold no quoted argument).
  static std::vector<std::string> exec_line(const fs::path& entry) {
    const auto text = read_file(entry);
    const auto start = text.find("\nExec=") + 6;
    std::istringstream words(text.substr(start, text.find('\n', start) - start));
    std::vector<std::string> argv;
    for (std::string word; words >> word;) argv.push_back(word);
    return argv;
  }
  // The start at login among the programs running on this data root, or 0.
  pid_t hidden_start() const {
    for (pid_t shell : running_shells()) {
      if (read_file("/proc/" + std::to_string(shell) + "/cmdline").find("--hidden") != std::string::npos) return shell;
    }
    return 0;
  }
};

TEST_P(LoginRaceTest, EveryLoginEndsRepairedWithOneProgramInTheTrayAndNoDialog) {
  fs::create_directories(home_->path() / "xdg");
  write_panel_configuration(home_->path() / "config");
  const auto before = crash_in_system_mode();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(fs::exists(autostart(kStartEntry)));
  ASSERT_TRUE(fs::exists(autostart(kRepairEntry)));
  keep_crashed_state();

  for (int login = 1; login <= GetParam().logins; ++login) {
    SCOPED_TRACE("login " + std::to_string(login));
    bring_back_crashed_state();
    auto session = log_in();
    std::vector<std::unique_ptr<Background>> launchers;
    if (GetParam().launch == Launch::together) {
      launchers.push_back(launch({"--autostart"}, "dex.log"));
    } else {
      launchers.push_back(launch({autostart(kStartEntry).string()}, "dex.log"));
      ASSERT_TRUE(eventually([&] { return hidden_start() != 0; }, 60s));
      launchers.push_back(std::make_unique<Background>(exec_line(autostart(kRepairEntry)), environment(),
                                                       (home_->path() / "repair.log").string()));
    }
    // Settled: the start at login runs with its item in the tray, or shows a window, or ended.
    std::optional<RegisteredItem> item;
    pid_t program = 0;
    ASSERT_TRUE(eventually(
        [&] {
          if (window_shown()) return true;
          if (program == 0) program = hidden_start();
          if (program == 0) return false;
          if (!process_alive(program)) return true;
          item = program_item(*session, program);
          return item.has_value();
        },
        60s))
        << "the start at login never came\n" << read_file(home_->path() / "dex.log");
    EXPECT_FALSE(window_shown()) << "a start at login shows no window and no dialog";
    ASSERT_TRUE(item) << "the start at login ended without a tray item\n" << read_file(home_->path() / "dex.log");
    EXPECT_TRUE(eventually([&] { return running_shells() == std::vector<pid_t>{program}; }))
        << "one program runs, the start at login";
    EXPECT_TRUE(eventually([&] { return !fs::exists(autostart(kRepairEntry)); })) << "the repair entry is gone";
    EXPECT_FALSE(fs::exists(paths_.runtime_dir / "system-proxy-backup.json"));
    EXPECT_EQ(proxy_settings(), before);
    EXPECT_TRUE(fs::exists(autostart(kStartEntry)));
    EXPECT_TRUE(eventually([&] { return session->tray().item_property(*item, "Title") == "Vardel: disconnected"; }));

    EXPECT_TRUE(session->tray().click(*item, "Quit"));
    EXPECT_TRUE(eventually([&] { return running_shells().empty(); })) << "Quit ends the program";
    launchers.clear();
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Logins, LoginRaceTest,
                         ::testing::Values(LoginCase{"both_entries_together", Launch::together, 20},
                                           LoginCase{"the_start_a_moment_before_the_repair", Launch::hidden_first, 10}),
                         [](const auto& info) { return info.param.label; });

// A start at login that cannot have the data root (another run holds it longer than a
// repair would) says so in a notification, which a real server (dunst) shows, and in
// the log; never in a dialog that would wait there for a click.
TEST_F(PanelSessionTest, AStartAtLoginThatCannotHaveTheDataRootSaysSoInANotificationAndNoDialog) {
  auto held = platform::try_lock_file(paths_.runtime_dir / "instance.lock");
  ASSERT_TRUE(held) << held.error().cause;
  write_panel_configuration(home_->path() / "config");
  auto session =
      std::make_unique<LoginSession>(environment(), home_->path(), LoginSession::Options{.notifications = true});
  overrides_["DBUS_SESSION_BUS_ADDRESS"] = session->bus_address();
  start({"--hidden"});
  bool shown = false;
  ASSERT_TRUE(eventually([&] { return (shown = window_shown()) || !program_->running(); }, 60s)) << log();
  EXPECT_FALSE(shown) << "a dialog waits for a click at login";
  std::vector<Notification> notifications;
  EXPECT_TRUE(eventually([&] { return !(notifications = session->notifications()).empty(); })) << log();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].summary, "Vardel could not start");
  EXPECT_NE(notifications[0].body.find("another desktop-shell is already running on the data root"), std::string::npos)
      << notifications[0].body;
  EXPECT_NE(log().find("desktop-shell: another desktop-shell is already running"), std::string::npos) << log();
}

}  // namespace
}  // namespace vardel::e2e
