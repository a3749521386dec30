// The repair after a crash with system mode on, in a GNOME session (GSettings on GLib's
// keyfile backend) and in a KDE Plasma session (kioslaverc, and GSettings beside it for
// GTK programs), each a real file that outlives the program: desktop-shell (and the
// helper) end by SIGKILL; the next start, or the login entry's --repair-proxy, puts
// every value back, unless the recorded helper still runs. The switch runs on a worker
// while the window's main loop runs, as the user's does.
#include "tests/e2e/session_fixture.hpp"

namespace vardel::e2e {
namespace {

struct RepairCase {
  std::string label;
  std::string desktop;   // XDG_CURRENT_DESKTOP
  bool kill_helper;      // false: the helper outlives desktop-shell
  bool login_entry;      // repaired by --repair-proxy; otherwise by the next start
};

void PrintTo(const RepairCase& c, std::ostream* out) { *out << c.label; }

class CrashRepairTest : public SessionTest, public ::testing::WithParamInterface<RepairCase> {
 protected:
  EnvironmentChanges extra_environment() const override {
    return {{"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CURRENT_DESKTOP", GetParam().desktop},
            {"XDG_CONFIG_DIRS", "/dev/null"}};
  }
  std::string tool(std::vector<std::string> argv) const {
    const auto run = run_to_end(argv, environment());
    EXPECT_EQ(run.exit_code, 0) << argv.at(0) << ": " << run.err;
    auto out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool kde() const { return GetParam().desktop == "KDE"; }
  // The settings a crash would leave pointing at a dead port, as the desktop's tools read them.
  std::vector<std::string> settings() const {
    std::vector<std::string> values;
    if (kde()) {
      for (const char* key : {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"}) {
        values.push_back(tool({"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}));
      }
    }
    for (const auto& [schema, key] : kGnomeSettings) values.push_back(tool({"gsettings", "get", schema, key}));
    return values;
  }
  static constexpr std::pair<const char*, const char*> kGnomeSettings[] = {
      {"org.gnome.system.proxy", "mode"},           {"org.gnome.system.proxy", "autoconfig-url"},
      {"org.gnome.system.proxy.http", "host"},      {"org.gnome.system.proxy.http", "port"},
      {"org.gnome.system.proxy.https", "host"},     {"org.gnome.system.proxy.https", "port"},
      {"org.gnome.system.proxy", "ignore-hosts"}};
};

TEST_P(CrashRepairTest, EveryValueIsPutBackOnlyWhenNoRecordedHelperRuns) {
  if (kde()) {
    tool({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType", "--", "2"});
    tool({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "httpProxy", "--",
          "http://proxy.corp 3128"});
  }
  tool({"gsettings", "set", "org.gnome.system.proxy", "mode", "'auto'"});
  tool({"gsettings", "set", "org.gnome.system.proxy", "autoconfig-url", "'http://corp/wpad.dat'"});
  tool({"gsettings", "set", "org.gnome.system.proxy.http", "host", "'proxy.corp'"});
  const auto before = settings();
  const auto entry_path = autostart("app.vardel.desktop-repair-proxy.desktop");

  serve(true);
  start({"--hidden"});
  auto item = tray_item();
  click(item, "System proxy mode");
  ASSERT_TRUE(eventually([&] { return entry(tray_.layout(item), "System proxy mode")->toggle_state == 1; }));
  click(item, std::string("Connect ") + kProfileName);
  ASSERT_TRUE(title_is(item, "Vardel: connected, system proxy mode"))
      << tray_.item_property(item, "Title") << "\n" << log() << read_file(paths_.logs_dir / "helper.log");
  const auto switched = settings();
  ASSERT_NE(switched, before);
  // While system mode is on, the login entry exists and validates.
  ASSERT_TRUE(eventually([&] { return fs::exists(entry_path); }));
  const auto validated = run_to_end({"desktop-file-validate", entry_path.string()}, environment());
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
  EXPECT_NE(read_file(entry_path).find(" --repair-proxy\n"), std::string::npos);

  const auto helper = helper_pid();
  ASSERT_TRUE(helper);
  ::kill(program_->pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !program_->running(); }));
  program_.reset();
  if (GetParam().kill_helper) {
    ::kill(-static_cast<pid_t>(*helper), SIGKILL);  // the helper this test's program started
    ASSERT_TRUE(eventually([&] { return !process_alive(static_cast<pid_t>(*helper)); }));
  }

  if (GetParam().login_entry) {
    const auto repaired = run_once({"--repair-proxy"});
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_FALSE(window_shown()) << "the login entry maps no window";
  } else {
    start();
    ASSERT_TRUE(eventually([&] { return window_shown(); })) << log();
  }
  // Read as soon as the window is there: the repair ran before it was mapped.
  const auto after = settings();
  const auto helper_log = read_file(paths_.logs_dir / "helper.log");
  const bool repaired_line = helper_log.find("Restored the system proxy settings") != std::string::npos;
  if (GetParam().kill_helper) {
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(paths_.runtime_dir / "system-proxy-backup.json"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(entry_path); })) << "a restore removes the login entry";
    EXPECT_TRUE(repaired_line) << helper_log;
  } else {
    EXPECT_EQ(after, switched) << "nothing is touched while the recorded helper runs";
    EXPECT_TRUE(fs::exists(paths_.runtime_dir / "system-proxy-backup.json"));
    EXPECT_TRUE(fs::exists(entry_path));
    EXPECT_FALSE(repaired_line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, CrashRepairTest,
    ::testing::Values(RepairCase{"GNOME_next_start", "GNOME", true, false},
                      RepairCase{"GNOME_login_entry", "GNOME", true, true},
                      RepairCase{"GNOME_helper_alive_next_start", "GNOME", false, false},
                      RepairCase{"GNOME_helper_alive_login_entry", "GNOME", false, true},
                      RepairCase{"KDE_next_start", "KDE", true, false},
                      RepairCase{"KDE_login_entry", "KDE", true, true},
                      RepairCase{"KDE_helper_alive_next_start", "KDE", false, false},
                      RepairCase{"KDE_helper_alive_login_entry", "KDE", false, true}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vardel::e2e
