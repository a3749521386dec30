// System proxy mode in a KDE Plasma session: kioslaverc in a temporary
// XDG_CONFIG_HOME, set up with KDE's own kwriteconfig5 and compared byte for byte;
// GSettings (keyfile backend) switched beside it; and the signal KIO rereads its
// settings on, watched with dbus-monitor on the bus of a dbus-run-session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/system_proxy/system_proxy.hpp"
#include "tests/runtime/system_proxy/agent_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing_agent;

using Group = std::map<std::string, std::string>;  // key -> value as the file holds it

// The [Proxy Settings] group of a kioslaverc text.
Group proxy_group(const std::string& text) {
  // Goes through the text line by line and keeps what stands under the one header. A key that
  // occurs twice there keeps its last value, and a line without an equals sign, such as a blank
  // one, is dropped.
  Group group;
  std::istringstream lines(text);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) {
      // Each header line sets the flag afresh, so the next group's header ends the collecting. The
      // whole line has to match: a header with anything after the bracket does not count.
      inside = line == "[Proxy Settings]";
      continue;
    }
    // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". A marker after
    // the key stays part of it: "httpProxy[$e]=x" is stored under "httpProxy[$e]", not under
    // "httpProxy".
    auto equals = line.find('=');
    if (inside && equals != std::string::npos) group[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return group;
}

// Fixture that runs the agent and the desktop tools as child processes with one shared
// environment, env_. Tests prepare the user's file through kwrite, call enable or restore, then
// look at the file, the backup and GSettings. A test that changes env_ changes it for the
// processes it starts afterwards.
class KdeProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    runtime_dir_ = root_ / "runtime";
    fs::create_directories(runtime_dir_);
    fs::create_directories(config_home());
    fs::create_directories(root_ / "xdg");
    // The system-wide defaults of this machine's Plasma: they must neither be copied
    // into the user's file nor hidden by it.
    write_file(root_ / "xdg" / "kioslaverc",
               "[Proxy Settings]\nProxyType=3\nhttpProxy=http://system.proxy 3128\nReversedException=true\n");
    // The keyfile backend stores GSettings in a file below XDG_CONFIG_HOME, so both desktops'
    // settings live in the test's temporary folder and start from their defaults in each test.
    env_ = {{"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CONFIG_HOME", config_home().string()},
            {"XDG_CONFIG_DIRS", (root_ / "xdg").string()},
            {"XDG_CURRENT_DESKTOP", "KDE"}};
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a machine without the tool
    // reports this message instead of a series of unrelated mismatches.
    ASSERT_EQ(run({"kwriteconfig5", "--help"}).exit_code, 0) << "kwriteconfig5 (libkf5config-bin) is missing";
  }

  fs::path config_home() const { return root_ / "config"; }
  fs::path kioslaverc() const { return config_home() / "kioslaverc"; }
  fs::path backup_path() const { return runtime_dir_ / "system-proxy-backup.json"; }

  // Works on a copy of env_, where an entry in extra replaces one of the same name. The override
  // therefore holds for this one process and does not leak into later runs.
  Finished run(std::vector<std::string> argv, std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    for (auto& [name, value] : extra) env[name] = value;
    return Process(argv, env).finish();
  }
  Finished agent(std::vector<std::string> args) {
    args.insert(args.begin(), SYSTEM_PROXY_AGENT);
    return run(args);
  }
  // The agent gets the runtime folder on its command line; the backup that enable leaves there is
  // what a later restore, in another process, works from. Both calls must therefore name the same
  // folder.
  Finished enable(int port) { return agent({"enable", runtime_dir_.string(), std::to_string(port)}); }
  Finished restore() { return agent({"restore", runtime_dir_.string()}); }

  // Sets up the user's own file the way Plasma's tools write it (in `folder` instead of
  // the user's configuration folder, when given).
  void kwrite(const std::string& group, const std::string& key, const std::string& value,
              const fs::path& folder = {}) {
    // The "--" ends the options, so a value that starts with a dash is still taken as the value. A
    // failed ASSERT here returns from this helper only: the calling test is marked as failed but
    // carries on with its next line.
    ASSERT_EQ(kconfig_tool({"--group", group, "--key", key, "--", value}, folder), 0) << key;
  }
  void kdelete(const std::string& group, const std::string& key, const fs::path& folder = {}) {
    ASSERT_EQ(kconfig_tool({"--group", group, "--key", key, "--delete"}, folder), 0) << key;
  }
  // Common path of kwrite and kdelete; it returns the exit code so that each caller can name the
  // key in its own failure message.
  int kconfig_tool(std::vector<std::string> arguments, const fs::path& folder) {
    arguments.insert(arguments.begin(), {"kwriteconfig5", "--file", "kioslaverc"});
    // Hides the system-wide kioslaverc that SetUp writes, so that its entries play no part in how
    // the tool writes the user's file. The agent, in contrast, runs with that file in view.
    std::map<std::string, std::string> extra{{"XDG_CONFIG_DIRS", "/dev/null"}};
    // An empty folder means no override, and the tool then writes to the XDG_CONFIG_HOME from
    // env_.
    if (!folder.empty()) extra["XDG_CONFIG_HOME"] = folder.string();
    return run(arguments, extra).exit_code;
  }
  std::string file_text() const { return read_file(kioslaverc()); }
  Group proxy_settings() const { return proxy_group(file_text()); }
  // gsettings prints a string value in GVariant notation, so the single quotes are part of the
  // result and the tests compare with 'manual' in quotes.
  std::string gsettings_mode() { return trim(run({"gsettings", "get", "org.gnome.system.proxy", "mode"}).output); }

  test_support::TempDir folder_;
  // Initialised from folder_, so it has to stay declared after it: members are constructed in the
  // order of their declaration.
  const fs::path root_ = folder_.path();
  fs::path runtime_dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(KdeProxyTest, AKdeSessionIsSupportedWhenPlasmasToolsAreThere) {
  EXPECT_EQ(agent({"supported"}).output, "true");
}

// Starts from a file with four of the keys and one foreign group, so that one switch shows
// overwritten, added and untouched entries together.
TEST_F(KdeProxyTest, EnableSwitchesKioslavercAndGSettingsAndSavesWhatTheUsersFileHeld) {
  kwrite("Other", "kept", "1");
  kwrite("Proxy Settings", "ProxyType", "2");
  kwrite("Proxy Settings", "Proxy Config Script", "http://wpad.lan/wpad.dat");
  kwrite("Proxy Settings", "NoProxyFor", "localhost,.corp");
  kwrite("Proxy Settings", "socksProxy", "socks://socks.lan 1080");

  auto enabled = enable(18080);
  ASSERT_EQ(enabled.exit_code, 0) << enabled.output;
  // Compares the whole group, so an unexpected extra key fails as well. ProxyType goes from 2 to
  // 1, while NoProxyFor and the script keep the user's values. ReversedException has to be written
  // out as false: the system-wide file says true, and that would apply if the user's file had no
  // such key.
  EXPECT_EQ(proxy_settings(), (Group{{"ProxyType", "1"},
                                     {"httpProxy", "http://127.0.0.1 18080"},
                                     {"httpsProxy", "http://127.0.0.1 18080"},
                                     {"ftpProxy", ""},
                                     {"socksProxy", ""},
                                     {"ReversedException", "false"},
                                     {"NoProxyFor", "localhost,.corp"},
                                     {"Proxy Config Script", "http://wpad.lan/wpad.dat"}}));
  EXPECT_NE(file_text().find("[Other]\nkept=1\n"), std::string::npos) << file_text();
  EXPECT_EQ(gsettings_mode(), "'manual'");
  const std::string backup = read_file(backup_path());
  // The system-wide httpProxy and ReversedException are not the user's: recorded absent.
  EXPECT_NE(backup.find("  \"kde\": {\n"
                        "    \"ProxyType\": \"2\",\n"
                        "    \"httpProxy\": null,\n"
                        "    \"httpsProxy\": null,\n"
                        "    \"ftpProxy\": null,\n"
                        "    \"socksProxy\": \"socks://socks.lan 1080\",\n"
                        "    \"NoProxyFor\": \"localhost,.corp\",\n"
                        "    \"ReversedException\": null,\n"
                        "    \"Proxy Config Script\": \"http://wpad.lan/wpad.dat\"\n"
                        "  }\n"),
            std::string::npos)
      << backup;
  EXPECT_TRUE(backup.starts_with("{\n  \"gsettings\": {\n")) << backup;
}

struct KdeRoundTripCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and use only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::pair<std::string, std::string>> user;  // [Proxy Settings] keys to set up
};

// GoogleTest finds this overload by the argument's type and prints the case name in its messages;
// without it, it would print the raw bytes of the struct.
void PrintTo(const KdeRoundTripCase& c, std::ostream* out) { *out << c.name; }

class KdeRoundTrip : public KdeProxyTest, public testing::WithParamInterface<KdeRoundTripCase> {};

TEST_P(KdeRoundTrip, RestoreBringsBackTheFileExactlyAbsentKeysIncluded) {
  // Gives the file some content outside the proxy group, so even the case without proxy keys
  // starts from an existing file and has something to lose.
  kwrite("Other", "kept", "yes");
  for (const auto& [key, value] : GetParam().user) kwrite("Proxy Settings", key, value);
  const std::string before = file_text();
  auto enabled = enable(28167);
  ASSERT_EQ(enabled.exit_code, 0) << enabled.output;
  // Makes sure the switch really changed the file. If enable did nothing, the comparison after the
  // restore would hold without showing anything.
  ASSERT_NE(file_text(), before);
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(file_text(), before);
  // A successful restore uses up the backup. One left behind would be taken by the next enable as
  // the settings to return to.
  EXPECT_FALSE(fs::exists(backup_path()));
}

// The cases run from no proxy key at all to a complete manual setup, where the switch overwrites
// servers the user had entered. The last one has a script address with a leading space, a trailing
// tab, non-ASCII letters and an equals sign, which must survive the way from the file through the
// JSON backup and back.
INSTANTIATE_TEST_SUITE_P(
    Cases, KdeRoundTrip,
    testing::Values(
        KdeRoundTripCase{"nothing_set", {}},
        KdeRoundTripCase{"only_the_type", {{"ProxyType", "0"}}},
        KdeRoundTripCase{"own_manual_proxy",
                         {{"ProxyType", "1"},
                          {"httpProxy", "http://squid.lan 3128"},
                          {"httpsProxy", "http://squid.lan 3129"},
                          {"ftpProxy", "ftp://ftp.lan 21"},
                          {"socksProxy", "socks://socks.lan 1080"},
                          {"NoProxyFor", "localhost,127.0.0.1,.lan"},
                          {"ReversedException", "true"}}},
        KdeRoundTripCase{"values_that_need_escaping",
                         {{"ProxyType", "2"},
                          {"Proxy Config Script", " file:///home/ünï/proxy=1.pac\t"},
                          {"NoProxyFor", ""}}}),
    [](const testing::TestParamInfo<KdeRoundTripCase>& info) { return std::string(info.param.name); });

// What the user changes while switched, in [Proxy Settings] keys the switch never writes.
struct KdeEditCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> edits;  // written while switched
  std::vector<std::string> deletions;                      // deleted while switched
};

void PrintTo(const KdeEditCase& c, std::ostream* out) { *out << c.name; }

class KdeEditWhileSwitched : public KdeProxyTest, public testing::WithParamInterface<KdeEditCase> {};

// The backup holds the values from before the switch, so writing all of it back would undo the
// user's edits. In the case "changed" it says NoProxyFor is "localhost" while the file says
// "localhost,.new.lan": the restore must keep the latter, yet return ProxyType to 2 and socksProxy
// to socks.lan.
TEST_P(KdeEditWhileSwitched, RestoreKeepsTheEditsAndPutsBackWhatTheSwitchWrote) {
  const auto& c = GetParam();
  kwrite("Other", "kept", "yes");
  kwrite("Proxy Settings", "ProxyType", "2");
  kwrite("Proxy Settings", "NoProxyFor", "localhost");
  kwrite("Proxy Settings", "Proxy Config Script", "http://old.lan/wpad.dat");
  kwrite("Proxy Settings", "socksProxy", "socks://socks.lan 1080");
  // The same edits on a copy of the file as it was before the switch: the file the
  // restore must leave, byte for byte.
  const fs::path expected_folder = root_ / "expected";
  fs::create_directories(expected_folder);
  // Has to be copied before enable runs. The edits then go through the same tool in the same order
  // as below, so layout and escaping match and a byte comparison is fair.
  write_file(expected_folder / "kioslaverc", file_text());
  for (const auto& [key, value] : c.edits) kwrite("Proxy Settings", key, value, expected_folder);
  for (const auto& key : c.deletions) kdelete("Proxy Settings", key, expected_folder);
  const std::string expected = read_file(expected_folder / "kioslaverc");

  ASSERT_EQ(enable(28167).exit_code, 0);
  // These come after the switch, so the backup knows nothing of them; the restore can only notice
  // them by looking at the current file.
  for (const auto& [key, value] : c.edits) kwrite("Proxy Settings", key, value);
  for (const auto& key : c.deletions) kdelete("Proxy Settings", key);
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(file_text(), expected);
  EXPECT_FALSE(fs::exists(backup_path()));
}

// Covers a changed key, a deleted key and one of each. A deleted key must stay deleted, although
// the backup still has a value for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KdeEditWhileSwitched,
    testing::Values(KdeEditCase{"changed",
                                {{"NoProxyFor", "localhost,.new.lan"},
                                 {"Proxy Config Script", "http://new.lan/wpad.dat"}},
                                {}},
                    KdeEditCase{"deleted", {}, {"NoProxyFor", "Proxy Config Script"}},
                    KdeEditCase{"one_changed_one_deleted", {{"Proxy Config Script", "file:///etc/proxy.pac"}},
                                {"NoProxyFor"}}),
    [](const testing::TestParamInfo<KdeEditCase>& info) { return std::string(info.param.name); });

TEST_F(KdeProxyTest, EntriesThatKdeExpandsComeBackLineForLine) {
  // KConfig's own layout (keys in byte order), with entries that KDE reads through a
  // shell-like expansion: [$e] after the key.
  kwrite("Other", "kept", "yes");
  // Lets the tool lay out the lines with the placeholder "x"; the loop below then swaps in the
  // real text by hand, so no assumption about the tool's layout is built into the test.
  for (const char* key : {"NoProxyFor", "ProxyType", "httpProxy", "socksProxy"}) kwrite("Proxy Settings", key, "x");
  std::string before = file_text();
  const std::pair<std::string, std::string> expanding[] = {
      {"NoProxyFor=x", "NoProxyFor[$e]=localhost,$CORP_DOMAIN"},
      {"ProxyType=x", "ProxyType=1"},
      {"httpProxy=x", "httpProxy[$e]=http://$PROXY_HOST 3128"},
      {"socksProxy=x", "socksProxy[$e]=socks://${SOCKS_HOST} 1080"},
  };
  for (const auto& [plain, line] : expanding) {
    // The search includes the line end, so it finds an entry whose value is exactly the
    // placeholder. Only the text before the line end is replaced, which leaves the line structure
    // as it was.
    const auto at = before.find(plain + "\n");
    ASSERT_NE(at, std::string::npos) << before;
    before.replace(at, plain.size(), line);
  }
  write_file(kioslaverc(), before);
  env_["CORP_DOMAIN"] = ".corp.lan";
  env_["PROXY_HOST"] = "squid.corp.lan";
  env_["SOCKS_HOST"] = "socks.corp.lan";

  auto enabled = enable(18080);
  ASSERT_EQ(enabled.exit_code, 0) << enabled.output;
  // Found under the plain name, so the switch wrote its address without the [$e] marker.
  EXPECT_EQ(proxy_settings()["httpProxy"], "http://127.0.0.1 18080");
  EXPECT_EQ(proxy_settings()["socksProxy"], "");
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(file_text(), before);
  EXPECT_FALSE(fs::exists(backup_path()));
}

// No kwrite comes first, so the agent meets a user without a kioslaverc. The restored group must
// be empty, which also shows that none of the system-wide entries ended up in it.
TEST_F(KdeProxyTest, WithoutAFileRestoreLeavesNoneOfTheKeys) {
  ASSERT_EQ(enable(28167).exit_code, 0);
  ASSERT_EQ(restore().exit_code, 0);
  EXPECT_EQ(proxy_settings(), Group{});
}

// Enable is never called, so there is no backup to go by. The type is set to 0 and the server keys
// are removed, while NoProxyFor stays because it is the user's own.
TEST_F(KdeProxyTest, RestoreWithoutBackupSwitchesKdeOffAndClearsItsServers) {
  kwrite("Proxy Settings", "ProxyType", "1");
  kwrite("Proxy Settings", "httpProxy", "http://127.0.0.1 18080");
  kwrite("Proxy Settings", "httpsProxy", "http://127.0.0.1 18080");
  kwrite("Proxy Settings", "NoProxyFor", "localhost");
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(proxy_settings(), (Group{{"ProxyType", "0"}, {"NoProxyFor", "localhost"}}));
}

TEST_F(KdeProxyTest, KioIsToldToRereadItsSettingsOnTheSessionBus) {
  const fs::path monitor_log = root_ / "monitor.log";
  // The monitor is ready once it has seen its own name come and go; each wait is bounded.
  const std::string script =
      "dbus-monitor --session \"type='signal',interface='org.kde.KIO.Scheduler'\" > \"$1\" 2>/dev/null &\n"
      "monitor=$!\n"
      "wait_for() { i=0; while [ \"$(grep -c \"$1\" \"$2\")\" -lt \"$3\" ]; do\n"
      "  i=$((i+1)); [ $i -gt 400 ] && return 1; sleep 0.05; done; }\n"
      "wait_for NameLost \"$1\" 1 || { kill $monitor; exit 3; }\n"
      "\"$2\" enable \"$3\" 18080 || { kill $monitor; exit 4; }\n"
      "wait_for 'member=reparseSlaveConfiguration' \"$1\" 1 || { kill $monitor; exit 5; }\n"
      "\"$2\" restore \"$3\" || { kill $monitor; exit 6; }\n"
      "wait_for 'member=reparseSlaveConfiguration' \"$1\" 2 || { kill $monitor; exit 7; }\n"
      "kill $monitor\n";
  // The "sh" after the script fills $0, so the log, the agent and the runtime folder arrive as $1,
  // $2 and $3. Inside wait_for the same names mean pattern, file and count. A wait gives up after
  // 400 rounds of 0.05 seconds, about 20 seconds plus the time grep takes. Exit codes 3 to 7 tell
  // which step failed. The second signal wait asks for a count of 2, since the line from enable is
  // still in the log.
  auto result = run({"dbus-run-session", "--", "sh", "-c", script, "sh", monitor_log.string(), SYSTEM_PROXY_AGENT,
                     runtime_dir_.string()});
  const std::string seen = read_file(monitor_log);
  EXPECT_EQ(result.exit_code, 0) << result.output << "\n" << seen;
  EXPECT_NE(seen.find("path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration\n"
                      "   string \"\""),
            std::string::npos)
      << seen;
}

// Puts version 6 commands in front of the installed version 5 ones and checks through their call
// log that the agent picks them.
TEST_F(KdeProxyTest, PlasmaSixsToolsAreUsedWhereTheyExist) {
  // Stand-ins that note each call and hand it on to Plasma 5's tools (same file format).
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"kwriteconfig", "kreadconfig"}) {
    fs::path wrapper = bin / (std::string(tool) + "6");
    write_file(wrapper, "#!/bin/sh\necho " + std::string(tool) + "6 >> '" + (root_ / "calls").string() +
                            "'\nexec " + tool + "5 \"$@\"\n");
    // The wrappers are started as programs, so they need the execute permission.
    fs::permissions(wrapper, fs::perms::owner_all);
  }
  // The old PATH stays behind the new folder because the wrappers still have to find the version 5
  // tools they hand over to.
  env_["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH"));
  ASSERT_EQ(enable(18080).exit_code, 0);
  // Shows that the calls had their effect through the wrappers; the log alone would only show that
  // they were started.
  EXPECT_EQ(proxy_settings()["ProxyType"], "1");
  const std::string calls = read_file(root_ / "calls");
  EXPECT_NE(calls.find("kwriteconfig6"), std::string::npos);
  EXPECT_NE(calls.find("kreadconfig6"), std::string::npos);
}

TEST_F(KdeProxyTest, WithoutPlasmasToolsAKdeSessionSaysWhyAndNothingChanges) {
  kwrite("Proxy Settings", "ProxyType", "2");
  const std::string before = file_text();
  fs::create_directories(root_ / "empty-bin");
  // Comes after kwrite and file_text, since setting up the user's file needs the tool that this
  // line takes off the PATH.
  env_["PATH"] = (root_ / "empty-bin").string();
  EXPECT_EQ(agent({"supported"}).output, "false");
  auto enabled = enable(18080);
  EXPECT_EQ(enabled.exit_code, 1);
  EXPECT_EQ(enabled.output,
            "failed to read internet settings: KDE's proxy settings cannot be changed: neither kwriteconfig6 nor "
            "kwriteconfig5 (with its kreadconfig) is installed");
  // No backup and an unchanged file: the missing tools are noticed before anything is written.
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_EQ(file_text(), before);
}

TEST_F(KdeProxyTest, AProcessKilledWhileSwitchedLeavesABackupThatALaterProcessRestoresForBothDesktops) {
  kwrite("Proxy Settings", "ProxyType", "2");
  kwrite("Proxy Settings", "Proxy Config Script", "http://wpad.lan/wpad.dat");
  const std::string before = file_text();
  Process first({SYSTEM_PROXY_AGENT, "enable-and-wait", runtime_dir_.string(), "21167"}, env_);
  // Waiting for this line ensures that the switch is complete before the process is killed; a kill
  // during the switch would test something else.
  ASSERT_EQ(first.read_line(), "ok\n");
  first.kill_hard();
  // The settings outlive the process that made them, so only the backup on disk can lead back to
  // the user's own.
  EXPECT_EQ(proxy_settings()["ProxyType"], "1");
  EXPECT_EQ(gsettings_mode(), "'manual'");
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(file_text(), before);
  // This is the schema's default, which applied before the switch because the test's fresh keyfile
  // had no value for it.
  EXPECT_EQ(gsettings_mode(), "'none'");
}

}  // namespace
}  // namespace vardel::runtime
