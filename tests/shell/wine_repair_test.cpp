// The repair of the system proxy after a crash, with the cross-built desktop-shell.exe
// under Wine: the RunOnce value that follows the switch, `--repair-proxy` as the login
// runs it, and the repair at the next start. Judged by `reg query` before and after.
//
// Wine runs no login here: the test reads the RunOnce value and runs its command itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/system_proxy/proxy_repair.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/shell/wine_session.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool has_process_of(const fs::path& program) { return !processes_mentioning(windows_path(program)).empty(); }

class WineProxyRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_.skip_reason().empty()) GTEST_SKIP() << wine_.skip_reason();
    app_ = root_.path() / "Vardel";
    // The installed layout with its data beside it: the helper is found beside the
    // program by every run, the repair included.
    place("shell/desktop-shell.exe", program());
    place("tools/dev-helper/vardel-dev-helper.exe", helper());
    test_support::write_file(app_ / "vardel-portable", "");
    proxy_guard_.emplace(wine_);
    repair_guard_.emplace(wine_);
    before_ = user_settings();
  }

  void TearDown() override {
    // What this test started and still runs (sidecars outlive a killed desktop-shell.exe).
    kill_processes_mentioning(windows_path(root_.path()));
    kill_processes_mentioning(root_.path().string());
  }

  fs::path program() const { return app_ / "desktop-shell.exe"; }
  fs::path helper() const { return app_ / "sidecars" / "windows" / "vardel-helper.exe"; }
  fs::path backup() const { return app_ / "portable-data" / "runtime" / "system-proxy-backup.json"; }
  fs::path helper_log() const { return app_ / "portable-data" / "vardel-logs" / "helper.log"; }
  RegistryValue expected_repair_value() const {
    return {"REG_SZ", "\"" + windows_path(program()) + "\" --repair-proxy"};
  }

  void place(const std::string& built, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code error;
    fs::create_hard_link(wine_.windows_program(built), to, error);
    if (error) fs::copy_file(wine_.windows_program(built), to);
  }

  // Proxy settings of the user's own: off, with an override list and a PAC address.
  RegistryValues user_settings() {
    EXPECT_TRUE(set_registry_value(wine_, kInternetSettings, "ProxyEnable", {"REG_DWORD", "0"}));
    EXPECT_TRUE(set_registry_value(wine_, kInternetSettings, "ProxyOverride", {"REG_SZ", "<local>;*.corp.example"}));
    EXPECT_TRUE(set_registry_value(wine_, kInternetSettings, "AutoConfigURL",
                                   {"REG_SZ", "http://wpad.corp.example/proxy.pac"}));
    delete_registry_value(wine_, kInternetSettings, "ProxyServer");
    delete_registry_value(wine_, kInternetSettings, "AutoDetect");
    const RegistryValues values = proxy_values(wine_);
    EXPECT_EQ(values.size(), 3u);
    return values;
  }

  std::unique_ptr<StdioShell> start() {
    return std::make_unique<StdioShell>(wine_.command(program().string(), {"--stdio"}), wine_.environment());
  }

  // Connects in system mode and checks that the settings and the RunOnce value are switched.
  void connect_in_system_mode(StdioShell& shell) {
    shell.ok("save_profile", {{"profile", profile("home", "Home", http_, socks_)}});
    shell.ok("set_connection_mode", {{"mode", "system"}});
    const json connection = shell.ok("connect")["connection"];
    ASSERT_EQ(connection["phase"], "connected") << connection.dump();
    ASSERT_TRUE(connection["systemProxyEnabled"].get<bool>());
    ASSERT_EQ(proxy_values(wine_).at("ProxyEnable").data, "0x1");
    EXPECT_EQ(repair_value(wine_), expected_repair_value());
  }

  // A crash in system mode: the program is killed, and so is (unless kept) its helper.
  void crash_in_system_mode(bool keep_helper) {
    {
      auto shell = start();
      ASSERT_NO_FATAL_FAILURE(connect_in_system_mode(*shell));
      shell->kill_hard();
    }
    if (!keep_helper) kill_processes_mentioning(windows_path(helper()));
    ASSERT_EQ(proxy_values(wine_).at("ProxyEnable").data, "0x1");
    EXPECT_EQ(repair_value(wine_), expected_repair_value());
    ASSERT_TRUE(fs::exists(backup()));
  }

  void expect_put_back() {
    EXPECT_EQ(proxy_values(wine_), before_);
    EXPECT_EQ(repair_value(wine_), std::nullopt);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_NE(test_support::read_file(helper_log()).find(runtime::kProxyRepairedLine), std::string::npos)
        << test_support::read_file(helper_log());
  }

  WineRun repair_proxy() { return wine_.run(program().string(), {"--repair-proxy"}, std::chrono::seconds(120)); }

  WineSession wine_;
  test_support::TempDir root_;
  fs::path app_;
  std::optional<ProxyValuesGuard> proxy_guard_;
  std::optional<ProxyRepairValueGuard> repair_guard_;
  RegistryValues before_;
  const std::uint16_t http_ = free_port(), socks_ = free_port();
};

TEST_F(WineProxyRepair, TheRunOnceValueExistsExactlyWhileSystemModeIsOn) {
  EXPECT_EQ(repair_value(wine_), std::nullopt);
  auto shell = start();
  ASSERT_NO_FATAL_FAILURE(connect_in_system_mode(*shell));
  const json connection = shell->ok("disconnect")["connection"];
  EXPECT_EQ(connection["phase"], "disconnected");
  EXPECT_EQ(proxy_values(wine_), before_);
  EXPECT_EQ(repair_value(wine_), std::nullopt);
}

TEST_F(WineProxyRepair, TheLoginCommandPutsTheSettingsBackAfterACrashAndRemovesItself) {
  ASSERT_NO_FATAL_FAILURE(crash_in_system_mode(false));
  const WineRun repaired = repair_proxy();
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  expect_put_back();
  EXPECT_FALSE(has_process_of(helper()));
}

TEST_F(WineProxyRepair, TheLoginCommandWaitsWhileTheHelperLivesOrTheDataRootIsHeld) {
  ASSERT_NO_FATAL_FAILURE(crash_in_system_mode(true));
  // Windows takes the value away once its command ran; a repair that must wait writes it again.
  ASSERT_TRUE(delete_registry_value(wine_, kProxyRepairKey, kProxyRepairValue));
  WineRun waited = repair_proxy();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_EQ(proxy_values(wine_).at("ProxyEnable").data, "0x1");
  EXPECT_EQ(repair_value(wine_), expected_repair_value());
  EXPECT_TRUE(fs::exists(backup()));

  // A program that holds the data root is left to do it: the login command ends quietly.
  auto shell = start();
  EXPECT_EQ(shell->ok("load_snapshot")["platform"]["os"], "windows");
  kill_processes_mentioning(windows_path(helper()));
  waited = repair_proxy();
  EXPECT_EQ(waited.exit_code, 0);
  EXPECT_EQ(waited.err, "");
  EXPECT_EQ(proxy_values(wine_).at("ProxyEnable").data, "0x1");
  EXPECT_EQ(repair_value(wine_), expected_repair_value());

  shell->ok("disconnect");
  EXPECT_EQ(proxy_values(wine_), before_);
  EXPECT_EQ(repair_value(wine_), std::nullopt);
}

TEST_F(WineProxyRepair, AStartAfterACrashPutsTheSettingsBackBeforeItsFirstAnswer) {
  ASSERT_NO_FATAL_FAILURE(crash_in_system_mode(false));
  auto shell = start();
  const json connection = shell->ok("load_snapshot")["connection"];
  EXPECT_EQ(connection["phase"], "disconnected");
  EXPECT_FALSE(connection["systemProxyEnabled"].get<bool>());
  expect_put_back();
}

}  // namespace
}  // namespace vardel::shell::testing
