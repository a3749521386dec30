// System proxy mode against a real GSettings store: the keyfile backend in a temporary
// directory. Every operation runs in its own process (system_proxy_agent), and the
// settings are set up and read back with the gsettings tool, so each side sees only
// what the other wrote to disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/system_proxy.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;

// What a run printed on standard output, and how it ended.
struct Finished {
  int exit_code = -1;
  std::string output;
};

// A started process with its standard output on a pipe; stdin is a pipe too, so that
// the agent's "wait" ends only when it is killed. The environment is this process's
// without a schema folder of its own, with the overrides.
test_support::Process start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides) {
  test_support::EnvironmentChanges changes{{"GSETTINGS_SCHEMA_DIR", std::nullopt}};
  for (const auto& [name, value] : overrides) changes[name] = value;
  return test_support::Process(test_support::Process::Options{.argv = argv,
                                                              .environment = test_support::environment_with(changes),
                                                              .pipe_stdin = true,
                                                              .pipe_stdout = true});
}

Finished finish(test_support::Process&& process) {
  process.close_input();
  Finished run;
  run.output = process.read_stdout();
  auto code = process.wait_exit(std::chrono::seconds(60));
  run.exit_code = code && process.exited_normally() ? *code : -1;
  return run;
}

using test_support::read_file;
using test_support::write_file;

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The seven settings a backup covers, as "schema key" pairs for the gsettings tool.
const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"org.gnome.system.proxy", "mode"},        {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy", "autoconfig-url"}, {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},   {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
};
using Settings = std::map<std::string, std::string>;  // "schema key" -> gsettings text

class GSettingsProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    runtime_dir_ = root_ / "runtime";
    fs::create_directories(runtime_dir_);
    env_ = {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", (root_ / "config").string()}};
    defaults_ = settings();
  }
  Finished run(std::vector<std::string> argv) { return finish(start(argv, env_)); }
  Finished agent(std::vector<std::string> args) {
    args.insert(args.begin(), SYSTEM_PROXY_AGENT);
    return run(args);
  }
  Finished enable(int port) { return agent({"enable", runtime_dir_.string(), std::to_string(port)}); }
  Finished restore() { return agent({"restore", runtime_dir_.string()}); }

  std::string get(const std::string& schema, const std::string& key) {
    auto result = run({"gsettings", "get", schema, key});
    EXPECT_EQ(result.exit_code, 0) << schema << " " << key;
    return trim(result.output);
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    ASSERT_EQ(run({"gsettings", "set", schema, key, value}).exit_code, 0) << schema << " " << key << " " << value;
  }
  void set_all(const Settings& values) {
    for (const auto& [name, value] : values) {
      auto space = name.find(' ');
      set(name.substr(0, space), name.substr(space + 1), value);
    }
  }
  Settings settings() {
    Settings all;
    for (const auto& [schema, key] : kSettings) all[schema + " " + key] = get(schema, key);
    return all;
  }
  fs::path backup_path() const { return runtime_dir_ / "system-proxy-backup.json"; }

  test_support::TempDir folder_;
  fs::path root_;
  fs::path runtime_dir_;
  std::map<std::string, std::string> env_;
  Settings defaults_;
};

Settings switched_from(Settings before, int port) {
  before["org.gnome.system.proxy mode"] = "'manual'";
  before["org.gnome.system.proxy.http host"] = "'127.0.0.1'";
  before["org.gnome.system.proxy.http port"] = std::to_string(port);
  before["org.gnome.system.proxy.https host"] = "'127.0.0.1'";
  before["org.gnome.system.proxy.https port"] = std::to_string(port);
  return before;
}

TEST_F(GSettingsProxyTest, SupportedWhenTheSchemaIsInstalled) {
  EXPECT_EQ(agent({"supported"}).output, "true");
}

TEST_F(GSettingsProxyTest, EnableSavesTheSevenSettingsInOrderAndPointsHttpAndHttpsAtThePort) {
  set_all({{"org.gnome.system.proxy mode", "'auto'"},
           {"org.gnome.system.proxy ignore-hosts", "['localhost', '*.corp']"},
           {"org.gnome.system.proxy autoconfig-url", "'http://wpad/x.pac'"},
           {"org.gnome.system.proxy.http host", "'proxy.corp'"},
           {"org.gnome.system.proxy.http port", "3128"}});
  Settings before = settings();

  auto result = enable(18080);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(read_file(backup_path()),
            "{\n"
            "  \"mode\": \"auto\",\n"
            "  \"ignoreHosts\": [\n"
            "    \"localhost\",\n"
            "    \"*.corp\"\n"
            "  ],\n"
            "  \"autoconfigUrl\": \"http://wpad/x.pac\",\n"
            "  \"httpHost\": \"proxy.corp\",\n"
            "  \"httpPort\": 3128,\n"
            "  \"httpsHost\": \"\",\n"
            "  \"httpsPort\": 0\n"
            "}");
  EXPECT_EQ(settings(), switched_from(before, 18080));
}

struct RoundTripCase {
  const char* name;
  Settings start;  // set on top of the schema defaults
};

void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class GSettingsRoundTrip : public GSettingsProxyTest, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(GSettingsRoundTrip, RestorePutsBackEverySettingAndDeletesTheBackup) {
  set_all(GetParam().start);
  Settings before = settings();
  auto enabled = enable(28167);
  ASSERT_EQ(enabled.exit_code, 0) << enabled.output;
  ASSERT_TRUE(fs::exists(backup_path()));
  ASSERT_EQ(settings(), switched_from(before, 28167));

  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(backup_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GSettingsRoundTrip,
    testing::Values(
        RoundTripCase{"schema_defaults", {}},
        RoundTripCase{"own_manual_proxy",
                      {{"org.gnome.system.proxy mode", "'manual'"},
                       {"org.gnome.system.proxy.http host", "'squid.lan'"},
                       {"org.gnome.system.proxy.http port", "3128"},
                       {"org.gnome.system.proxy.https host", "'squid.lan'"},
                       {"org.gnome.system.proxy.https port", "3129"},
                       {"org.gnome.system.proxy ignore-hosts", "@as []"}}},
        RoundTripCase{"pac_file_with_unicode",
                      {{"org.gnome.system.proxy mode", "'auto'"},
                       {"org.gnome.system.proxy autoconfig-url", "'http://prøxy.example/wpad.dat'"},
                       {"org.gnome.system.proxy ignore-hosts", "['ünï.example', '10.0.0.0/8']"}}}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_F(GSettingsProxyTest, EnableKeepsAnExistingBackupByteForByte) {
  const std::string earlier =
      "{\"httpPort\": 3128, \"mode\": \"auto\", \"ignoreHosts\": [\"a\"], \"note\": true,\n"
      "\"autoconfigUrl\": \"http://pac\", \"httpHost\": \"h\", \"httpsHost\": \"hs\", \"httpsPort\": 1}";
  write_file(backup_path(), earlier);
  auto enabled = enable(9000);
  ASSERT_EQ(enabled.exit_code, 0) << enabled.output;
  EXPECT_EQ(read_file(backup_path()), earlier);
  EXPECT_EQ(settings(), switched_from(defaults_, 9000));

  ASSERT_EQ(restore().exit_code, 0);
  EXPECT_EQ(settings(), (Settings{{"org.gnome.system.proxy mode", "'auto'"},
                                  {"org.gnome.system.proxy ignore-hosts", "['a']"},
                                  {"org.gnome.system.proxy autoconfig-url", "'http://pac'"},
                                  {"org.gnome.system.proxy.http host", "'h'"},
                                  {"org.gnome.system.proxy.http port", "3128"},
                                  {"org.gnome.system.proxy.https host", "'hs'"},
                                  {"org.gnome.system.proxy.https port", "1"}}));
}

TEST_F(GSettingsProxyTest, RestoreWithAnAllNullBackupResetsEverySettingToItsDefault) {
  set_all({{"org.gnome.system.proxy mode", "'manual'"},
           {"org.gnome.system.proxy ignore-hosts", "['x']"},
           {"org.gnome.system.proxy autoconfig-url", "'http://pac'"},
           {"org.gnome.system.proxy.http host", "'h'"},
           {"org.gnome.system.proxy.https port", "77"}});
  write_file(backup_path(),
             R"({"mode":null,"ignoreHosts":null,"autoconfigUrl":null,"httpHost":null,"httpPort":null,)"
             R"("httpsHost":null,"httpsPort":null})");
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(settings(), defaults_);
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(GSettingsProxyTest, RestoreWithoutBackupOnlySwitchesTheModeOff) {
  set_all({{"org.gnome.system.proxy mode", "'manual'"},
           {"org.gnome.system.proxy autoconfig-url", "'http://pac'"},
           {"org.gnome.system.proxy.http host", "'127.0.0.1'"},
           {"org.gnome.system.proxy.http port", "18080"}});
  Settings expected = settings();
  expected["org.gnome.system.proxy mode"] = "'none'";
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(settings(), expected);
  EXPECT_FALSE(fs::exists(backup_path()));
}

struct BadBackupCase {
  const char* name;
  std::string text;
  const char* message_start;
};

void PrintTo(const BadBackupCase& c, std::ostream* out) { *out << c.name; }

class GSettingsBadBackup : public GSettingsProxyTest, public testing::WithParamInterface<BadBackupCase> {};

TEST_P(GSettingsBadBackup, RestoreFailsAndLeavesSettingsAndFileAlone) {
  set_all({{"org.gnome.system.proxy mode", "'manual'"}, {"org.gnome.system.proxy.http port", "18080"}});
  Settings before = settings();
  write_file(backup_path(), GetParam().text);

  auto restored = restore();
  EXPECT_EQ(restored.exit_code, 1);
  EXPECT_TRUE(restored.output.starts_with(GetParam().message_start)) << restored.output;
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(read_file(backup_path()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GSettingsBadBackup,
    testing::Values(BadBackupCase{"not_json", "mode=none", "failed to parse proxy backup: "},
                    BadBackupCase{"duplicated_key", R"({"mode":"none","mode":"auto"})",
                                  "failed to parse proxy backup: duplicate field mode"},
                    BadBackupCase{"wrong_type", R"({"httpPort":"8080"})", "failed to parse proxy backup: "},
                    BadBackupCase{"invalid_utf8", "{\"httpHost\":\"\xff\"}", "failed to read proxy backup: "}),
    [](const testing::TestParamInfo<BadBackupCase>& info) { return std::string(info.param.name); });

TEST_F(GSettingsProxyTest, AValueTheSchemaRefusesStopsTheRestoreAndKeepsTheBackup) {
  const std::string text = R"({"mode":"none","ignoreHosts":[],"httpPort":70000})";
  write_file(backup_path(), text);
  auto restored = restore();
  EXPECT_EQ(restored.exit_code, 1);
  EXPECT_TRUE(restored.output.starts_with("failed to set http.port: ")) << restored.output;
  EXPECT_EQ(read_file(backup_path()), text);

  auto unknown_mode = R"({"mode":"sometimes"})";
  write_file(backup_path(), unknown_mode);
  restored = restore();
  EXPECT_TRUE(restored.output.starts_with("failed to set mode: ")) << restored.output;
}

TEST_F(GSettingsProxyTest, AProcessKilledWhileSwitchedLeavesABackupThatALaterProcessRestores) {
  set_all({{"org.gnome.system.proxy mode", "'auto'"},
           {"org.gnome.system.proxy autoconfig-url", "'http://corp/wpad.dat'"},
           {"org.gnome.system.proxy.https host", "'secure.corp'"}});
  Settings before = settings();

  auto first = start({SYSTEM_PROXY_AGENT, "enable-and-wait", runtime_dir_.string(), "21167"}, env_);
  ASSERT_EQ(first.read_line(), "ok\n");
  first.kill_now();
  EXPECT_EQ(settings(), switched_from(before, 21167));
  ASSERT_TRUE(fs::exists(backup_path()));

  // The next run connects again (the backup from before the first switch is kept) ...
  std::string backup = read_file(backup_path());
  ASSERT_EQ(enable(21168).exit_code, 0);
  EXPECT_EQ(read_file(backup_path()), backup);
  // ... and its disconnect brings back the user's own settings.
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(GSettingsProxyTest, ABackupThatCannotBeWrittenLeavesTheSettingsUnswitched) {
  set_all({{"org.gnome.system.proxy mode", "'auto'"}});
  Settings before = settings();
  auto enabled = agent({"enable", (root_ / "missing" / "runtime").string(), "8080"});
  EXPECT_EQ(enabled.exit_code, 1);
  EXPECT_TRUE(enabled.output.starts_with("failed to write proxy backup: ")) << enabled.output;
  EXPECT_EQ(settings(), before);
}

TEST_F(GSettingsProxyTest, WithoutTheSchemaNothingIsSupportedAndEveryCallSaysWhy) {
  env_["XDG_DATA_DIRS"] = (root_ / "no-schemas").string();
  env_["XDG_DATA_HOME"] = (root_ / "no-schemas").string();
  EXPECT_EQ(agent({"supported"}).output, "false");
  auto enabled = enable(8080);
  EXPECT_EQ(enabled.exit_code, 1);
  EXPECT_EQ(enabled.output,
            "failed to read internet settings: GSettings schema org.gnome.system.proxy is not installed");
  EXPECT_FALSE(fs::exists(backup_path()));
  auto restored = restore();
  EXPECT_EQ(restored.output,
            "failed to open internet settings: GSettings schema org.gnome.system.proxy is not installed");
}

}  // namespace
}  // namespace vardel::runtime
