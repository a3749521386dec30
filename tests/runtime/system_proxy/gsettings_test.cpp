// System proxy mode against a real GSettings store: the keyfile backend in a temporary
// directory (and dconf, with and without its session bus). Every operation runs in its
// own process (system_proxy_agent), and the settings are set up and read back with the
// gsettings tool and from the keyfile itself, so each side sees only what the other
// wrote to disk, and a key left at its default can be told from one set to the default.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <glib.h>

#include "runtime/system_proxy/system_proxy.hpp"
#include "tests/runtime/system_proxy/agent_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;

using namespace testing_agent;

// The settings a backup covers, and the ones around them that the switch must leave
// alone, as "schema key" pairs for the gsettings tool.
const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"org.gnome.system.proxy", "mode"},
    {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy", "autoconfig-url"},
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.http", "use-authentication"},
    {"org.gnome.system.proxy.http", "authentication-user"},
    {"org.gnome.system.proxy.http", "authentication-password"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.ftp", "host"},
    {"org.gnome.system.proxy.ftp", "port"},
    {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"},
};
using Settings = std::map<std::string, std::string>;  // "schema key" -> gsettings text

// The user's own values as the keyfile backend stores them: "group key" -> value text.
Settings keyfile_values(const fs::path& config_home) {
  Settings values;
  GKeyFile* file = g_key_file_new();
  std::string path = (config_home / "glib-2.0" / "settings" / "keyfile").string();
  // A file that cannot be loaded leaves the map empty. That is the normal state before the first
  // write, and tests read it as "the user has set nothing".
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gsize group_count = 0;
    gchar** groups = g_key_file_get_groups(file, &group_count);
    for (gsize g = 0; g < group_count; ++g) {
      gsize key_count = 0;
      // Both calls return null-terminated arrays that the caller owns, hence g_strfreev for each.
      // The key array is null on an error, which the loop condition checks before indexing.
      gchar** keys = g_key_file_get_keys(file, groups[g], &key_count, nullptr);
      for (gsize k = 0; keys != nullptr && k < key_count; ++k) {
        gchar* value = g_key_file_get_value(file, groups[g], keys[k], nullptr);
        // The group is the settings path without its outer slashes, giving names such as
        // "system/proxy ignore-hosts", unlike the "schema key" names of settings(). The value is
        // the raw text, so strings keep their single quotes. The null check matters because a
        // std::string cannot be built from a null pointer.
        values[std::string(groups[g]) + " " + keys[k]] = value != nullptr ? value : "";
        g_free(value);
      }
      g_strfreev(keys);
    }
    g_strfreev(groups);
  }
  g_key_file_free(file);
  return values;
}

// Gives each test its own configuration and runtime folders. All reads and writes of settings go
// through child processes started with env_, so nothing cached inside this process can hide what
// really reached the disk.
class GSettingsProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    runtime_dir_ = root_ / "runtime";
    // The runtime folder has to exist before the first enable, which does not create it. The
    // configuration folder is not created here, so a test starts without a keyfile.
    fs::create_directories(runtime_dir_);
    // XDG_CURRENT_DESKTOP: a GNOME session, whatever desktop runs the tests.
    env_ = {{"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CONFIG_HOME", config_home().string()},
            {"XDG_CURRENT_DESKTOP", "GNOME"}};
    // Must come after env_ is filled, since the gsettings tool runs under it, and before a test
    // sets anything. What it reads are therefore the defaults of the installed schemas, which may
    // differ between systems.
    defaults_ = settings();
  }

  fs::path config_home() const { return root_ / "config"; }

  // env_ is read at each call, so a test that changes it affects the processes it starts
  // afterwards. finish() closes the child's input, so a command that waits on its input ends too.
  Finished run(std::vector<std::string> argv) { return Process(argv, env_).finish(); }
  Finished agent(std::vector<std::string> args) {
    // The program path must be argv[0], so it goes in front of the command and its arguments.
    args.insert(args.begin(), SYSTEM_PROXY_AGENT);
    return run(args);
  }
  Finished enable(int port) { return agent({"enable", runtime_dir_.string(), std::to_string(port)}); }
  Finished restore() { return agent({"restore", runtime_dir_.string()}); }

  // Returns the tool's own text form without the line feed: strings come quoted, as in 'none', and
  // numbers bare, as in 8080. Expected values have to be written the same way.
  std::string get(const std::string& schema, const std::string& key) {
    auto result = run({"gsettings", "get", schema, key});
    // A non-fatal check, because GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(result.exit_code, 0) << schema << " " << key;
    return trim(result.output);
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    // A fatal failure leaves just this helper. The calling test goes on, already marked as failed.
    ASSERT_EQ(run({"gsettings", "set", schema, key, value}).exit_code, 0) << schema << " " << key << " " << value;
  }
  void set_all(const Settings& values) {
    for (const auto& [name, value] : values) {
      // Splits at the first space: "org.gnome.system.proxy.http port" gives that schema and the
      // key "port". Neither part contains a space itself.
      auto space = name.find(' ');
      set(name.substr(0, space), name.substr(space + 1), value);
    }
  }
  // Starts one process for each of the 14 entries in kSettings. The result holds effective values,
  // so a key at its default looks the same as one set to that value; user_values() is there to
  // tell them apart.
  Settings settings() {
    Settings all;
    for (const auto& [schema, key] : kSettings) all[schema + " " + key] = get(schema, key);
    return all;
  }
  Settings user_values() const { return keyfile_values(config_home()); }
  // Must match the name the agent gives its file, because tests also plant backups at this path.
  fs::path backup_path() const { return runtime_dir_ / "system-proxy-backup.json"; }

  // Declared before root_, which is initialised from it; members are initialised in the order of
  // declaration.
  test_support::TempDir folder_;
  const fs::path root_ = folder_.path();
  fs::path runtime_dir_;
  std::map<std::string, std::string> env_;
  Settings defaults_;
};

// The state expected while switched, made by editing a copy of the state before. Eight settings
// change; ignore hosts, the script address, the ftp and socks ports and the credentials are left
// as passed in, so comparing whole maps also shows a write that should not have happened.
Settings switched_from(Settings before, int port) {
  before["org.gnome.system.proxy mode"] = "'manual'";
  before["org.gnome.system.proxy.http host"] = "'127.0.0.1'";
  before["org.gnome.system.proxy.http port"] = std::to_string(port);
  before["org.gnome.system.proxy.http use-authentication"] = "false";
  before["org.gnome.system.proxy.https host"] = "'127.0.0.1'";
  before["org.gnome.system.proxy.https port"] = std::to_string(port);
  // Manual mode would send this traffic to a host the user had set, around the local proxy, so
  // both remaining hosts must be empty.
  before["org.gnome.system.proxy.ftp host"] = "''";
  before["org.gnome.system.proxy.socks host"] = "''";
  return before;
}

TEST_F(GSettingsProxyTest, SupportedWhenTheSchemaIsInstalled) {
  // The whole output is compared, so the agent must print the word without a line feed.
  EXPECT_EQ(agent({"supported"}).output, "true");
}

TEST_F(GSettingsProxyTest, EnableSavesTheUsersOwnValuesAndSwitchesEveryProxyOfManualMode) {
  // The https and ftp hosts, the https port and the authentication flag are left unset on purpose,
  // so the backup shows saved values and nulls side by side.
  set_all({{"org.gnome.system.proxy mode", "'auto'"},
           {"org.gnome.system.proxy ignore-hosts", "['localhost', '*.corp']"},
           {"org.gnome.system.proxy autoconfig-url", "'http://wpad/x.pac'"},
           {"org.gnome.system.proxy.http host", "'proxy.corp'"},
           {"org.gnome.system.proxy.http port", "3128"},
           {"org.gnome.system.proxy.socks host", "'socks.corp'"},
           {"org.gnome.system.proxy.socks port", "1080"}});
  Settings before = settings();

  auto result = enable(18080);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Keys at their default are recorded as absent (null), not as the default's value.
  EXPECT_EQ(read_file(backup_path()),
            "{\n"
            "  \"gsettings\": {\n"
            "    \"mode\": \"auto\",\n"
            "    \"ignoreHosts\": [\n"
            "      \"localhost\",\n"
            "      \"*.corp\"\n"
            "    ],\n"
            "    \"autoconfigUrl\": \"http://wpad/x.pac\",\n"
            "    \"httpHost\": \"proxy.corp\",\n"
            "    \"httpPort\": 3128,\n"
            "    \"httpsHost\": null,\n"
            "    \"httpsPort\": null,\n"
            "    \"httpUseAuthentication\": null,\n"
            "    \"ftpHost\": null,\n"
            "    \"socksHost\": \"socks.corp\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(settings(), switched_from(before, 18080));
}

struct RoundTripCase {
  const char* name;
  Settings start;  // set on top of the schema defaults
};

void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

// Joins the shared fixture with a parameter. WithParamInterface is used because the base already
// derives from testing::Test.
class GSettingsRoundTrip : public GSettingsProxyTest, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(GSettingsRoundTrip, RestorePutsBackExactlyWhatTheUserHadAndDeletesTheBackup) {
  set_all(GetParam().start);
  Settings before = settings();
  // Taken besides the effective values, because those cannot show whether a key was reset or
  // merely written with its default's value.
  Settings user_before = user_values();
  auto enabled = enable(28167);
  ASSERT_EQ(enabled.exit_code, 0) << enabled.output;
  // Checked before the restore, so that the file's absence at the end proves a deletion and not
  // that it was never written.
  ASSERT_TRUE(fs::exists(backup_path()));
  ASSERT_EQ(settings(), switched_from(before, 28167));

  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(settings(), before);
  // Not only the same values: the same keys set by the user, the others still at their
  // defaults (where a changed system-wide default would reach them).
  EXPECT_EQ(user_values(), user_before);
  EXPECT_FALSE(fs::exists(backup_path()));
}

// "defaults_set_explicitly" is the case that effective values cannot judge: its keys equal the
// defaults but are the user's own, and have to be in the keyfile again afterwards. "@as []" is
// GVariant text for an empty list of strings. The last case takes text outside ASCII through the
// JSON file and back.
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
                       {"org.gnome.system.proxy.ftp host", "'ftp.lan'"},
                       {"org.gnome.system.proxy.socks host", "'socks.lan'"},
                       {"org.gnome.system.proxy.socks port", "1080"},
                       {"org.gnome.system.proxy ignore-hosts", "@as []"}}},
        RoundTripCase{"defaults_set_explicitly", {{"org.gnome.system.proxy mode", "'none'"},
                                                  {"org.gnome.system.proxy.http port", "8080"},
                                                  {"org.gnome.system.proxy.socks host", "''"}}},
        RoundTripCase{"authenticating_proxy",
                      {{"org.gnome.system.proxy mode", "'manual'"},
                       {"org.gnome.system.proxy.http host", "'auth.lan'"},
                       {"org.gnome.system.proxy.http use-authentication", "true"},
                       {"org.gnome.system.proxy.http authentication-user", "'alice'"},
                       {"org.gnome.system.proxy.http authentication-password", "'s3cret'"}}},
        RoundTripCase{"pac_file_with_unicode",
                      {{"org.gnome.system.proxy mode", "'auto'"},
                       {"org.gnome.system.proxy autoconfig-url", "'http://prøxy.example/wpad.dat'"},
                       {"org.gnome.system.proxy ignore-hosts", "['ünï.example', '10.0.0.0/8']"}}}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// What the user changes while switched, in settings the switch never writes.
struct EditWhileSwitchedCase {
  const char* name;
  Settings before;                  // set on top of the schema defaults before the switch
  Settings edits;                   // set while switched
  std::vector<std::string> resets;  // "schema key", reset to the default while switched
};

void PrintTo(const EditWhileSwitchedCase& c, std::ostream* out) { *out << c.name; }

// Covers ignore hosts and the script address, which the backup records although the switch does
// not write them. Putting the recorded values back would undo an edit made in between.
class GSettingsEditWhileSwitched : public GSettingsProxyTest,
                                   public testing::WithParamInterface<EditWhileSwitchedCase> {};

TEST_P(GSettingsEditWhileSwitched, RestoreKeepsTheEditsAndPutsBackWhatTheSwitchWrote) {
  const auto& c = GetParam();
  set_all(c.before);
  // Taken before the switch, so it already holds what must come back. The edits and then the
  // resets are laid over it, and nothing of the switched state gets in.
  Settings expected = settings();
  ASSERT_EQ(enable(28167).exit_code, 0);
  set_all(c.edits);
  for (const auto& name : c.resets) {
    auto space = name.find(' ');
    ASSERT_EQ(run({"gsettings", "reset", name.substr(0, space), name.substr(space + 1)}).exit_code, 0) << name;
  }
  for (const auto& [name, value] : c.edits) expected[name] = value;
  // A reset key is expected at the schema's default, not at the value from c.before that the
  // backup recorded.
  for (const auto& name : c.resets) expected[name] = defaults_[name];

  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(settings(), expected);
  // A reset key is the user's no longer: at its default, not set to the default's value.
  for (const auto& name : c.resets) {
    // The keyfile group is fixed to "system/proxy", the one for org.gnome.system.proxy. A key of a
    // child schema such as .http is stored in another group and would need another name here.
    const std::string key = name.substr(name.find(' ') + 1);
    EXPECT_FALSE(user_values().contains("system/proxy " + key)) << name;
  }
  EXPECT_FALSE(fs::exists(backup_path()));
}

// The second case starts from defaults, so the backup holds null for both keys while the user has
// since set them; resetting them would lose the edit. The third is the reverse: values were
// recorded, and writing them would undo the reset.
INSTANTIATE_TEST_SUITE_P(
    Cases, GSettingsEditWhileSwitched,
    testing::Values(
        EditWhileSwitchedCase{"changed",
                              {{"org.gnome.system.proxy mode", "'auto'"},
                               {"org.gnome.system.proxy ignore-hosts", "['localhost']"},
                               {"org.gnome.system.proxy autoconfig-url", "'http://old.corp/wpad.dat'"},
                               {"org.gnome.system.proxy.http host", "'squid.corp'"}},
                              {{"org.gnome.system.proxy ignore-hosts", "['localhost', '*.new.corp']"},
                               {"org.gnome.system.proxy autoconfig-url", "'http://new.corp/wpad.dat'"}},
                              {}},
        EditWhileSwitchedCase{"set_where_the_defaults_were",
                              {},
                              {{"org.gnome.system.proxy ignore-hosts", "['10.0.0.0/8']"},
                               {"org.gnome.system.proxy autoconfig-url", "'http://pac.lan/x.pac'"}},
                              {}},
        EditWhileSwitchedCase{"reset_to_the_defaults",
                              {{"org.gnome.system.proxy ignore-hosts", "['a.lan']"},
                               {"org.gnome.system.proxy autoconfig-url", "'http://pac.lan/x.pac'"}},
                              {},
                              {"org.gnome.system.proxy ignore-hosts", "org.gnome.system.proxy autoconfig-url"}}),
    [](const testing::TestParamInfo<EditWhileSwitchedCase>& info) { return std::string(info.param.name); });

TEST_F(GSettingsProxyTest, DefaultsStayDefaults) {
  // A precondition: with keys already set, the final comparison with an empty map would mean
  // nothing.
  ASSERT_TRUE(user_values().empty());
  ASSERT_EQ(enable(18080).exit_code, 0);
  // Shows that the switch reached this keyfile. Otherwise the test would also pass if it had
  // written somewhere else.
  EXPECT_FALSE(user_values().empty());
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  // Restoring has to reset the keys, since writing the default values would leave entries in the
  // file.
  EXPECT_EQ(user_values(), Settings{}) << "keys the user never set are set now";
}

TEST_F(GSettingsProxyTest, TheSocksHostIsClearedWhileSwitchedAndBackAfterwards) {
  set_all({{"org.gnome.system.proxy.socks host", "'socks.lan'"},
           {"org.gnome.system.proxy.socks port", "1080"},
           {"org.gnome.system.proxy.ftp host", "'ftp.lan'"}});
  // Manual mode would otherwise keep using the two hosts set above beside the local proxy.
  ASSERT_EQ(enable(18080).exit_code, 0);
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy.ftp", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1080");  // a port without a host does nothing
  ASSERT_EQ(restore().exit_code, 0);
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'socks.lan'");
  EXPECT_EQ(get("org.gnome.system.proxy.ftp", "host"), "'ftp.lan'");
}

TEST_F(GSettingsProxyTest, AuthenticationIsOffWhileSwitchedAndTheCredentialsAreNeverCopied) {
  // The flag is set by the user here, so the backup must record true and the restore must bring it
  // back from there, not from the schema's default.
  set_all({{"org.gnome.system.proxy.http use-authentication", "true"},
           {"org.gnome.system.proxy.http authentication-user", "'alice'"},
           {"org.gnome.system.proxy.http authentication-password", "'s3cret pass'"}});
  ASSERT_EQ(enable(18080).exit_code, 0);
  EXPECT_EQ(get("org.gnome.system.proxy.http", "use-authentication"), "false");
  const std::string backup = read_file(backup_path());
  // Searches the whole file for a piece of each credential, so a copy under some other key would
  // be found too.
  EXPECT_EQ(backup.find("alice"), std::string::npos) << backup;
  EXPECT_EQ(backup.find("s3cret"), std::string::npos) << backup;
  // The switch turns the flag off and leaves the credentials where they are. That is why the
  // backup does not need them for the restore.
  EXPECT_EQ(get("org.gnome.system.proxy.http", "authentication-user"), "'alice'");
  ASSERT_EQ(restore().exit_code, 0);
  EXPECT_EQ(get("org.gnome.system.proxy.http", "use-authentication"), "true");
}

TEST_F(GSettingsProxyTest, EnableKeepsAnExistingBackupByteForByte) {
  // Key order, spacing and the unknown "note" all differ from what the encoder writes, so parsing
  // the file and writing it again would change its bytes.
  const std::string earlier =
      "{\"gsettings\": {\"httpPort\": 3128, \"mode\": \"auto\", \"ignoreHosts\": [\"a\"], \"note\": true,\n"
      "\"autoconfigUrl\": \"http://pac\", \"httpHost\": \"h\", \"httpsHost\": \"hs\", \"httpsPort\": 1,\n"
      "\"httpUseAuthentication\": null, \"ftpHost\": \"f\", \"socksHost\": null}}";
  write_file(backup_path(), earlier);
  auto enabled = enable(9000);
  ASSERT_EQ(enabled.exit_code, 0) << enabled.output;
  EXPECT_EQ(read_file(backup_path()), earlier);
  // No setting was made in this test, so the state before the switch is defaults_, whatever the
  // planted backup says.
  EXPECT_EQ(settings(), switched_from(defaults_, 9000));

  ASSERT_EQ(restore().exit_code, 0);
  // The saved ignoreHosts and autoconfigUrl stay unused: the switch never wrote those.
  Settings expected = defaults_;
  // The values come from the planted file and not from the state before this enable.
  // Authentication and the socks host are null there, so they are expected at their defaults.
  expected["org.gnome.system.proxy mode"] = "'auto'";
  expected["org.gnome.system.proxy.http host"] = "'h'";
  expected["org.gnome.system.proxy.http port"] = "3128";
  expected["org.gnome.system.proxy.https host"] = "'hs'";
  expected["org.gnome.system.proxy.https port"] = "1";
  expected["org.gnome.system.proxy.ftp host"] = "'f'";
  EXPECT_EQ(settings(), expected);
}

TEST_F(GSettingsProxyTest, AnEarlierBackupKeepsItsValuesAndGainsWhatTheSwitchNowChangesToo) {
  // Left by a crash of a version that saved seven settings and did not touch the rest.
  const std::string earlier =
      "{\n  \"mode\": \"auto\",\n  \"ignoreHosts\": [\"a\"],\n  \"autoconfigUrl\": \"http://pac\",\n"
      "  \"httpHost\": \"h\",\n  \"httpPort\": 3128,\n  \"httpsHost\": \"\",\n  \"httpsPort\": 0\n}";
  write_file(backup_path(), earlier);
  set_all({{"org.gnome.system.proxy.socks host", "'socks.lan'"},
           {"org.gnome.system.proxy.http use-authentication", "true"}});
  // The current state supplies the socks host and the flag, which the planted file does not know.
  // The next lines lay its values on top. Its https values, an empty host and port 0, need no line
  // because they equal the defaults.
  Settings expected = settings();
  expected["org.gnome.system.proxy mode"] = "'auto'";
  expected["org.gnome.system.proxy.http host"] = "'h'";
  expected["org.gnome.system.proxy.http port"] = "3128";

  // Enabling over such a file has to add the settings it lacks before changing them. If it kept
  // the file as it was, the user's socks host would be cleared with no record of it.
  ASSERT_EQ(enable(9000).exit_code, 0);
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''");
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(settings(), expected);
}

// No switch comes first: the file is planted and restored directly. Its three missing settings are
// unrecorded, which is not the same as null, so the user's values for them have to survive.
TEST_F(GSettingsProxyTest, RestoringAnEarlierBackupLeavesWhatItDoesNotRecordAlone) {
  write_file(backup_path(), R"({"mode":"none","ignoreHosts":[],"autoconfigUrl":"","httpHost":"","httpPort":0,)"
                            R"("httpsHost":"","httpsPort":0})");
  set_all({{"org.gnome.system.proxy.socks host", "'socks.lan'"},
           {"org.gnome.system.proxy.http use-authentication", "true"}});
  ASSERT_EQ(restore().exit_code, 0);
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'socks.lan'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "use-authentication"), "true");
}

TEST_F(GSettingsProxyTest, RestoreWithAnAllNullBackupResetsEverySwitchedSettingToItsDefault) {
  set_all({{"org.gnome.system.proxy mode", "'manual'"},
           {"org.gnome.system.proxy ignore-hosts", "['x']"},
           {"org.gnome.system.proxy autoconfig-url", "'http://pac'"},
           {"org.gnome.system.proxy.http host", "'h'"},
           {"org.gnome.system.proxy.http use-authentication", "true"},
           {"org.gnome.system.proxy.https port", "77"},
           {"org.gnome.system.proxy.socks host", "'s'"}});
  // Here all ten keys are present and null. That says "was at its default" for each, where a
  // missing key in the earlier form says nothing.
  write_file(backup_path(),
             R"({"gsettings":{"mode":null,"ignoreHosts":null,"autoconfigUrl":null,"httpHost":null,"httpPort":null,)"
             R"("httpsHost":null,"httpsPort":null,"httpUseAuthentication":null,"ftpHost":null,"socksHost":null}})");
  Settings expected = defaults_;
  // These two keep the user's values despite their nulls, because the switch does not write them
  // and the restore leaves them alone.
  expected["org.gnome.system.proxy ignore-hosts"] = "['x']";
  expected["org.gnome.system.proxy autoconfig-url"] = "'http://pac'";
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(settings(), expected);
  // The reset keys must be gone from the keyfile, not present with default values, so exactly the
  // two untouched entries remain.
  EXPECT_EQ(user_values(), (Settings{{"system/proxy ignore-hosts", "['x']"},
                                     {"system/proxy autoconfig-url", "'http://pac'"}}));
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(GSettingsProxyTest, RestoreWithoutBackupSwitchesOffAndClearsTheHostsTheSwitchSet) {
  // The state a switch leaves behind, but with no file to say what was there before. The script
  // address and the socks host stand for settings that must survive.
  set_all({{"org.gnome.system.proxy mode", "'manual'"},
           {"org.gnome.system.proxy autoconfig-url", "'http://pac'"},
           {"org.gnome.system.proxy.http host", "'127.0.0.1'"},
           {"org.gnome.system.proxy.http port", "18080"},
           {"org.gnome.system.proxy.https host", "'127.0.0.1'"},
           {"org.gnome.system.proxy.https port", "18080"},
           {"org.gnome.system.proxy.socks host", "'socks.lan'"}});
  Settings expected = settings();
  // Without saved values the restore falls back to mode none and to default http and https hosts
  // and ports. Leaving those hosts would point the user at a local proxy if manual mode were
  // chosen again.
  expected["org.gnome.system.proxy mode"] = "'none'";
  expected["org.gnome.system.proxy.http host"] = defaults_["org.gnome.system.proxy.http host"];
  expected["org.gnome.system.proxy.http port"] = defaults_["org.gnome.system.proxy.http port"];
  expected["org.gnome.system.proxy.https host"] = defaults_["org.gnome.system.proxy.https host"];
  expected["org.gnome.system.proxy.https port"] = defaults_["org.gnome.system.proxy.https port"];
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(settings(), expected);
  EXPECT_FALSE(fs::exists(backup_path()));
}

// A backup that must be refused. message_start is compared as a prefix, so the detail after it is
// free where a case does not spell it out.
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
  // The file has to be rejected as a whole before the first setting is written. Keeping its text
  // as well means that nothing is lost and it can still be examined or repaired.
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(read_file(backup_path()), GetParam().text);
}

// Both the earlier flat form and the form with a store object are covered. The byte 0xff cannot
// occur in UTF-8, and that case fails with the "read" message where the others fail with "parse".
INSTANTIATE_TEST_SUITE_P(
    Cases, GSettingsBadBackup,
    testing::Values(BadBackupCase{"not_json", "mode=none", "failed to parse proxy backup: "},
                    BadBackupCase{"duplicated_key", R"({"mode":"none","mode":"auto"})",
                                  "failed to parse proxy backup: duplicate field mode"},
                    BadBackupCase{"duplicated_key_in_the_store", R"({"gsettings":{"mode":"none","mode":"auto"}})",
                                  "failed to parse proxy backup: duplicate field mode"},
                    BadBackupCase{"wrong_type", R"({"httpPort":"8080"})", "failed to parse proxy backup: "},
                    BadBackupCase{"invalid_utf8", "{\"httpHost\":\"\xff\"}", "failed to read proxy backup: "}),
    [](const testing::TestParamInfo<BadBackupCase>& info) { return std::string(info.param.name); });

TEST_F(GSettingsProxyTest, AValueTheSchemaRefusesStopsTheRestoreAndKeepsTheBackup) {
  // Well-formed JSON with the right types passes the parser, so the refusal comes from the
  // settings side: 70000 is beyond the port range that the schema allows.
  const std::string text = R"({"gsettings":{"mode":"none","ignoreHosts":[],"httpPort":70000}})";
  write_file(backup_path(), text);
  auto restored = restore();
  EXPECT_EQ(restored.exit_code, 1);
  EXPECT_TRUE(restored.output.starts_with("failed to set http.port: ")) << restored.output;
  // The backup may be deleted only after a complete restore, since it is still the one record of
  // the user's values.
  EXPECT_EQ(read_file(backup_path()), text);

  // The same rule for an enumerated key, this time in the flat form. The text is a valid string,
  // so once more it is the schema that refuses it.
  auto unknown_mode = R"({"mode":"sometimes"})";
  write_file(backup_path(), unknown_mode);
  restored = restore();
  EXPECT_TRUE(restored.output.starts_with("failed to set mode: ")) << restored.output;
}

TEST_F(GSettingsProxyTest, AProcessKilledWhileSwitchedLeavesABackupThatALaterProcessRestores) {
  set_all({{"org.gnome.system.proxy mode", "'auto'"},
           {"org.gnome.system.proxy autoconfig-url", "'http://corp/wpad.dat'"},
           {"org.gnome.system.proxy.https host", "'secure.corp'"},
           {"org.gnome.system.proxy.socks host", "'socks.corp'"}});
  Settings before = settings();
  Settings user_before = user_values();

  Process first({SYSTEM_PROXY_AGENT, "enable-and-wait", runtime_dir_.string(), "21167"}, env_);
  // Blocks until the agent reports that the switch is complete. Killing it earlier would leave an
  // unknown mixture of old and new settings.
  ASSERT_EQ(first.read_line(), "ok\n");
  // The process gets no chance to restore, so the settings and the backup must already be on disk
  // by now.
  first.kill_hard();
  EXPECT_EQ(settings(), switched_from(before, 21167));
  ASSERT_TRUE(fs::exists(backup_path()));

  // The next run connects again (the backup from before the first switch is kept) ...
  std::string backup = read_file(backup_path());
  ASSERT_EQ(enable(21168).exit_code, 0);
  EXPECT_EQ(read_file(backup_path()), backup);
  // ... and its disconnect brings back the user's own settings.
  auto restored = restore();
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  // The state from before the first switch is expected, two switches back.
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(user_values(), user_before);
  EXPECT_FALSE(fs::exists(backup_path()));
}

// In the window's process the toolkit runs the default main context on the main thread
// and follows the settings through GIO's default backend, while the switch runs on a
// worker thread. GLib's warnings end the agent (G_DEBUG), so a settings file torn
// between the threads shows as a failure, not only a lost value.
TEST_F(GSettingsProxyTest, SwitchingOnAWorkerBesideARunningMainLoopKeepsEveryValue) {
  set_all({{"org.gnome.system.proxy mode", "'auto'"},
           {"org.gnome.system.proxy autoconfig-url", "'http://corp/wpad.dat'"},
           {"org.gnome.system.proxy.http host", "'proxy.corp'"},
           {"org.gnome.system.proxy.http port", "3128"}});
  Settings before = settings();
  Settings user_before = user_values();
  // A copy, so the stricter setting reaches just the agent. The gsettings tool runs under env_ and
  // is not ended by a warning of its own.
  auto strict = env_;
  strict["G_DEBUG"] = "fatal-warnings";

  auto switched =
      Process({SYSTEM_PROXY_AGENT, "switch-beside-main-loop", runtime_dir_.string(), "24167", "40"}, strict).finish();
  ASSERT_EQ(switched.exit_code, 0) << switched.output;
  // The exit code alone would miss an agent that stopped without reporting, so the exact output is
  // checked as well.
  EXPECT_EQ(switched.output, "ok");
  // The agent has to end with the settings restored, so both views are compared with the state
  // before it started and no backup may remain.
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(user_values(), user_before);
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(GSettingsProxyTest, ABackupThatCannotBeWrittenLeavesTheSettingsUnswitched) {
  set_all({{"org.gnome.system.proxy mode", "'auto'"}});
  Settings before = settings();
  // The folder that should hold the file does not exist, so the write fails. The backup must come
  // before the first change: once switched without it, the user's values could not be brought
  // back.
  auto enabled = agent({"enable", (root_ / "missing" / "runtime").string(), "8080"});
  EXPECT_EQ(enabled.exit_code, 1);
  EXPECT_TRUE(enabled.output.starts_with("failed to write proxy backup: ")) << enabled.output;
  EXPECT_EQ(settings(), before);
}

TEST_F(GSettingsProxyTest, WithoutTheSchemaNothingIsSupportedAndEveryCallSaysWhy) {
  // GIO looks for compiled schemas in these data folders, and the one named here does not exist.
  // Process already drops GSETTINGS_SCHEMA_DIR, which could supply them otherwise. Setting this
  // after SetUp matters, because reading the defaults there needs the schema.
  env_["XDG_DATA_DIRS"] = (root_ / "no-schemas").string();
  env_["XDG_DATA_HOME"] = (root_ / "no-schemas").string();
  EXPECT_EQ(agent({"supported"}).output, "false");
  auto enabled = enable(8080);
  EXPECT_EQ(enabled.exit_code, 1);
  EXPECT_EQ(enabled.output,
            "failed to read internet settings: GSettings schema org.gnome.system.proxy is not installed");
  EXPECT_FALSE(fs::exists(backup_path()));
  auto restored = restore();
  // The reason is the same as for enable, but the text in front differs: enabling fails while
  // reading the settings, restoring while opening them.
  EXPECT_EQ(restored.output,
            "failed to open internet settings: GSettings schema org.gnome.system.proxy is not installed");
}

// Backends that no other program reads, or that drop what is written: system mode says
// so instead of reporting a switch nobody sees.
struct UnsharedBackendCase {
  const char* name;
  // Laid over the fixture's environment once the starting settings have been read with the keyfile
  // backend.
  std::map<std::string, std::string> env;
  const char* reason_start;
};

void PrintTo(const UnsharedBackendCase& c, std::ostream* out) { *out << c.name; }

class GSettingsUnsharedBackend : public GSettingsProxyTest, public testing::WithParamInterface<UnsharedBackendCase> {};

TEST_P(GSettingsUnsharedBackend, IsNotSupportedAndEnableChangesNothing) {
  Settings before = settings();
  for (const auto& [name, value] : GetParam().env) env_[name] = value;
  if (env_.contains("DBUS_SESSION_BUS_ADDRESS")) {
    env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-bus").string();
  }
  EXPECT_EQ(agent({"supported"}).output, "false");
  auto enabled = enable(8080);
  EXPECT_EQ(enabled.exit_code, 1);
  EXPECT_TRUE(enabled.output.starts_with(std::string("failed to read internet settings: ") + GetParam().reason_start))
      << enabled.output;
  EXPECT_FALSE(fs::exists(backup_path()));
  // The comparison must read the same store as `before` did, so the keyfile backend is chosen
  // again first.
  env_["GSETTINGS_BACKEND"] = "keyfile";
  EXPECT_EQ(settings(), before);
}

// The reasons are given as prefixes. The dconf one ends with a colon and a space, because the
// detail that follows comes from the failed connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, GSettingsUnsharedBackend,
    testing::Values(
        UnsharedBackendCase{"dconf_without_a_session_bus",
                            {{"GSETTINGS_BACKEND", "dconf"}, {"DBUS_SESSION_BUS_ADDRESS", "(a socket nobody listens on)"}},
                            "the dconf settings backend needs a D-Bus session bus, and none is reachable: "},
        UnsharedBackendCase{"the_null_backend", {{"GSETTINGS_BACKEND", "null"}},
                            "GSettings has no backend that keeps values"}),
    [](const testing::TestParamInfo<UnsharedBackendCase>& info) { return std::string(info.param.name); });

TEST_F(GSettingsProxyTest, TheMemoryBackendChosenOnPurposeCounts) {
  // This backend keeps values inside one process, so the settings end with the agent and cannot be
  // read back here. The test can check only that an explicit choice of it is accepted and that the
  // switch reports success.
  env_["GSETTINGS_BACKEND"] = "memory";
  EXPECT_EQ(agent({"supported"}).output, "true");
  auto enabled = enable(8080);
  EXPECT_EQ(enabled.exit_code, 0) << enabled.output;
}

TEST_F(GSettingsProxyTest, DconfWithItsSessionBusSwitchesAndRestores) {
  // dconf's service is started by the session bus; its database lives in XDG_CONFIG_HOME.
  fs::create_directories(root_ / "run");
  // A runtime directory is expected to belong to its user alone, so the permissions are set
  // exactly, whatever the umask gave.
  fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  env_["GSETTINGS_BACKEND"] = "dconf";
  env_["XDG_RUNTIME_DIR"] = (root_ / "run").string();
  // Each call starts a bus of its own that ends with the command. State passes from one call to
  // the next through the database on disk, not through a running service. The "--" ends the
  // options of dbus-run-session.
  auto under_bus = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"dbus-run-session", "--"});
    return run(argv);
  };
  ASSERT_EQ(under_bus({"gsettings", "set", "org.gnome.system.proxy.socks", "host", "'socks.lan'"}).exit_code, 0);
  // Reading needs no bus, since dconf's client reads the database file directly, so get() and
  // settings() run without one. This first read also shows whether dconf works on this machine
  // before the switch is judged.
  ASSERT_EQ(get("org.gnome.system.proxy.socks", "host"), "'socks.lan'")
      << "dconf is not usable here (dconf-gsettings-backend, dbus-run-session)";
  Settings before = settings();
  auto enabled = under_bus({SYSTEM_PROXY_AGENT, "enable", runtime_dir_.string(), "18080"});
  ASSERT_EQ(enabled.exit_code, 0) << enabled.output;
  EXPECT_EQ(settings(), switched_from(before, 18080));
  auto restored = under_bus({SYSTEM_PROXY_AGENT, "restore", runtime_dir_.string()});
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  // Effective values alone are compared, because keyfile_values() cannot read dconf's database.
  EXPECT_EQ(settings(), before);
}

}  // namespace
}  // namespace vardel::runtime
