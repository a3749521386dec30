// The start-up repair after a run that ended with system mode on: the real stores of a
// GNOME session (GSettings' keyfile backend) and of a KDE Plasma session (kioslaverc,
// with GSettings beside it) are switched by one agent process, which then "crashes"
// (ends without restoring); a later agent process repairs, as the next start does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <glib.h>

#include "runtime/system_proxy/proxy_repair.hpp"
#include "tests/runtime/system_proxy/agent_process.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing_agent;

using Values = std::map<std::string, std::string>;  // "file group key" -> value text

// Every value of a key file (GLib's keyfile backend and kioslaverc have the same syntax).
void add_key_file(Values& values, const fs::path& path) {
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar** groups = g_key_file_get_groups(file, nullptr);
    for (gchar** group = groups; *group != nullptr; ++group) {
      gchar** keys = g_key_file_get_keys(file, *group, nullptr, nullptr);
      for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
        gchar* value = g_key_file_get_value(file, *group, *key, nullptr);
        values[path.filename().string() + " " + *group + " " + *key] = value != nullptr ? value : "";
        g_free(value);
      }
      g_strfreev(keys);
    }
    g_strfreev(groups);
  }
  g_key_file_free(file);
}

struct Desktop {
  std::string label;
  std::string current_desktop;
  // The user's own settings before system mode: tool command lines.
  std::vector<std::vector<std::string>> setup;
};

void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.label; }

class ProxyRepairTest : public testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    fs::create_directories(config_home());
    fs::create_directories(runtime_dir());
    env_ = {{"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CONFIG_HOME", config_home().string()},
            {"XDG_CONFIG_DIRS", "/dev/null"},
            {"XDG_CURRENT_DESKTOP", GetParam().current_desktop}};
    for (const auto& command : GetParam().setup) ASSERT_EQ(run(command).exit_code, 0) << command.at(0);
    before_ = values();
    ASSERT_FALSE(before_.empty());
    auto enabled = agent({"enable", runtime_dir().string(), "28167"});
    ASSERT_EQ(enabled.exit_code, 0) << enabled.output;
    ASSERT_NE(values(), before_) << "system mode switched nothing";
    ASSERT_TRUE(fs::exists(backup_path()));
  }

  fs::path config_home() const { return root_ / "config"; }
  fs::path data_root() const { return root_ / "data"; }
  fs::path runtime_dir() const { return data_root() / "runtime"; }
  fs::path backup_path() const { return runtime_dir() / "system-proxy-backup.json"; }
  fs::path helper_log() const { return data_root() / "vardel-logs" / "helper.log"; }
  fs::path helper_config() const { return runtime_dir() / "helper.json"; }
  void write_helper_pid(int pid) { std::ofstream(runtime_dir() / "helper.pid") << pid << "\n"; }

  Values values() const {
    Values all;
    add_key_file(all, config_home() / "glib-2.0" / "settings" / "keyfile");
    add_key_file(all, config_home() / "kioslaverc");
    return all;
  }
  std::string log_text() const { return fs::exists(helper_log()) ? read_file(helper_log()) : std::string(); }

  Finished run(std::vector<std::string> argv) { return Process(argv, env_).finish(); }
  Finished agent(std::vector<std::string> args) {
    args.insert(args.begin(), SYSTEM_PROXY_AGENT);
    return run(args);
  }
  Finished repair() { return agent({"repair", data_root().string()}); }

  test_support::TempDir folder_;
  const fs::path root_ = folder_.path();
  std::map<std::string, std::string> env_;
  Values before_;
};

TEST_P(ProxyRepairTest, WithoutARecordedHelperEveryValueIsRestoredAndTheLogSaysSo) {
  auto repaired = repair();
  EXPECT_EQ(repaired.output, "restored");
  EXPECT_EQ(values(), before_);
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_EQ(log_text(), std::string(kProxyRepairedLine) + "\n");
  EXPECT_EQ(repair().output, "nothing_to_repair") << "a second start finds nothing left";
  EXPECT_EQ(log_text(), std::string(kProxyRepairedLine) + "\n");
}

TEST_P(ProxyRepairTest, APidFileOfAnotherProgramDoesNotStopTheRepair) {
  // A pid that passed to another program after a reboot: this test's own.
  write_helper_pid(static_cast<int>(::getpid()));
  EXPECT_EQ(repair().output, "restored");
  EXPECT_EQ(values(), before_);
}

TEST_P(ProxyRepairTest, WhileTheRecordedHelperRunsNothingIsTouched) {
  // A process started the way the helper is: with this data root's helper configuration.
  Process helper({SYSTEM_PROXY_AGENT, "hold", "--config", helper_config().string()}, env_);
  ASSERT_EQ(helper.read_line(), "holding\n");
  write_helper_pid(helper.pid());
  const Values switched = values();
  const std::string backup = read_file(backup_path());

  EXPECT_EQ(repair().output, "helper_alive");
  EXPECT_EQ(values(), switched);
  EXPECT_EQ(read_file(backup_path()), backup);
  EXPECT_EQ(log_text(), "");
  helper.kill_hard();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, ProxyRepairTest,
    testing::Values(
        Desktop{"GNOME keyfile",
                "GNOME",
                {{"gsettings", "set", "org.gnome.system.proxy", "mode", "'auto'"},
                 {"gsettings", "set", "org.gnome.system.proxy", "autoconfig-url", "'http://wpad/x.pac'"},
                 {"gsettings", "set", "org.gnome.system.proxy.socks", "host", "'socks.corp'"}}},
        Desktop{"KDE kioslaverc",
                "KDE",
                {{"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType", "--", "2"},
                 {"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "Proxy Config Script",
                  "--", "http://wpad.lan/wpad.dat"},
                 {"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "socksProxy", "--",
                  "socks://socks.lan 1080"},
                 {"gsettings", "set", "org.gnome.system.proxy", "mode", "'auto'"}}}),
    test_support::CaseLabel{});

}  // namespace
}  // namespace vardel::runtime
