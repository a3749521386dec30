// What a Windows user downloads, in a Wine prefix of its own made fresh for this run:
// the installer (setup.exe /S) puts the programs, the Start menu shortcut, the Uninstall
// entry and the vardel:// handler in place, the installed program serves the page, and
// the uninstaller (Uninstall.exe /S) ends the sidecars a killed run left, puts the proxy
// back and removes all it added but the user's records. The portable zip keeps its data
// beside the program. Everything is judged by its effects, never by an exit code alone.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/shell/wine_session.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two tests exercise the built packages the way a user would: one runs setup, a killed session and
// the uninstaller, the other unpacks the zip. Before either starts, a global environment builds
// the packages, points HOME, the XDG variables and WINEPREFIX at a temporary folder through
// setenv, and boots the prefix. The fixture is constructed after that, so its Wine session starts
// with the new environment, and it asks the prefix for its application folders. Checks then read
// files, registry values, running processes and ports, polling where the work may still be going
// on in another process.
const fs::path kSource = VARDEL_TEST_SOURCE_DIR;
const fs::path kPackages = kSource / "build" / "package";
// Must stay above the two package names: globals of one source file are initialised in order of
// definition, and both names are built from it. Version 1.2.3 would give
// vardel-setup-1.2.3-x64.exe.
const std::string kVersion = VARDEL_PACKAGE_VERSION;
const fs::path kSetup = kPackages / ("vardel-setup-" + kVersion + "-x64.exe");
const fs::path kZip = kPackages / ("vardel-" + kVersion + "-windows-x64.zip");

constexpr const char* kUninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vardel";
constexpr const char* kLinkKey = "HKCU\\Software\\Classes\\vardel";
constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunOnceKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr const char* kInternetSettings = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string shown(const vardel::e2e::Finished& done) {
  return "exit " + std::to_string(done.exit_code) + "\n" + done.out + done.err;
}

// Windows commands end lines with \r\n, so "C:\x\r\n" becomes "C:\x". Without a newline find
// returns npos and the whole text is taken; empty text stays empty.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The release packages (a no-op when ./x made them), and a Wine prefix of this run's own,
// with Wine's home and XDG folders in the same temporary folder.
class FreshPrefix : public ::testing::Environment {
 public:
  void SetUp() override {
    // Values inherited from the caller's shell would otherwise reach the processes started below.
    for (const char* variable : {"VARDEL_HELPER_BIN", "VARDEL_TUNNEL_BIN", "VARDEL_GATEWAY_BIN", "VARDEL_PORTABLE"}) {
      ::unsetenv(variable);
    }
    // Configure and build run before HOME and the XDG variables move, so the build tools still see
    // the caller's own home and caches.
    const auto any = vardel::e2e::environment_with({});
    const auto configured = vardel::e2e::run_to_end({"cmake", "-S", kSource.string(), "--preset", "windows-release"},
                                                    any, {}, std::chrono::seconds{300});
    // A fatal failure during global set-up makes GoogleTest run no tests, so a broken build is
    // reported once, here, with its output.
    ASSERT_EQ(configured.exit_code, 0) << shown(configured);
    const auto built = vardel::e2e::run_to_end(
        {"cmake", "--build", (kSource / "build" / "windows-release").string(), "--target", "windows_packages"}, any, {},
        std::chrono::seconds{1500});
    ASSERT_EQ(built.exit_code, 0) << shown(built);

    root_ = std::make_unique<test_support::TempDir>();
    const fs::path home = root_->path() / "home";
    // The home folder is created here, but the XDG folders are just named: XDG_CONFIG_HOME becomes
    // home/XDG_CONFIG_HOME.
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      ::setenv(name, (home / name).c_str(), 1);
    }
    ::setenv("WINEPREFIX", (root_->path() / "prefix").c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "winemenubuilder.exe=d;mscoree=d;mshtml=d", 1);
    // Creating a prefix from nothing is slow, hence the long limit. It has to come after the
    // setenv calls, since WINEPREFIX decides where the prefix is made.
    const auto booted = vardel::e2e::run_to_end({"/usr/lib/wine/wine64", "wineboot", "-i"},
                                                vardel::e2e::environment_with({}), {}, std::chrono::seconds{600});
    ASSERT_EQ(booted.exit_code, 0) << shown(booted);
    // wineserver -w returns when the prefix's server has exited, so nothing of the first boot is
    // still running or writing the registry when the tests begin.
    const auto settled = vardel::e2e::run_to_end({"/usr/lib/wine/wineserver", "-w"}, vardel::e2e::environment_with({}),
                                                 {}, std::chrono::seconds{300});
    ASSERT_EQ(settled.exit_code, 0) << shown(settled);
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<test_support::TempDir> root_;
};

// Registered during static initialisation, because GoogleTest must know an environment before the
// tests run. GoogleTest takes ownership, which is why the raw new has no delete.
const auto* const kPrefix = ::testing::AddGlobalTestEnvironment(new FreshPrefix);

// Relies on reg query ending with a non-zero code for a missing key; no output is parsed.
bool key_exists(const WineSession& wine, const std::string& key) { return wine.run("reg", {"query", key}).exit_code == 0; }

class WindowsPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_.skip_reason().empty()) GTEST_SKIP() << wine_.skip_reason();
    // The prefix itself expands the variables, so the tests look where a Windows program would put
    // its files instead of assuming a user name.
    local_ = first_line(wine_.run("cmd", {"/c", "echo %LOCALAPPDATA%"}).out);
    roaming_ = first_line(wine_.run("cmd", {"/c", "echo %APPDATA%"}).out);
    // Needs local_ from above. The result is a host path, which std::filesystem can check;
    // registry values are compared with the Windows spelling built from local_.
    install_ = wine_.linux_path(local_ + "\\Programs\\Vardel");
    shortcut_ = wine_.linux_path(roaming_ + "\\Microsoft\\Windows\\Start Menu\\Programs\\Vardel.lnk");
  }
  void TearDown() override {
    // The install folder has two spellings on command lines: the one converted from the host path,
    // by which the tests start the program, and the one the prefix reports, by which the sidecars
    // run. Both are searched.
    kill_processes_mentioning(windows_path(install_));
    kill_processes_mentioning(local_ + "\\Programs\\Vardel");
  }

  std::unique_ptr<StdioShell> start_installed(const Environment& extra = {}) {
    return std::make_unique<StdioShell>(wine_.command((install_ / "desktop-shell.exe").string(), {"--stdio"}),
                                        wine_.environment(extra));
  }

  WineSession wine_;
  std::string local_, roaming_;
  fs::path install_, shortcut_;
};

TEST_F(WindowsPackages, SetupInstallsForTheUserAndTheUninstallerEndsWhatRanAndRemovesWhatItAdded) {
  const auto setup = wine_.run(kSetup.string(), {"/S"}, std::chrono::seconds{180});
  // The exit code is just printed; the uninstaller's presence shows that setup worked. Fatal,
  // because the rest of the test needs the installed folder.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(install_ / "Uninstall.exe"); },
                                       std::chrono::seconds{120}))
      << "setup exit " << setup.exit_code << setup.out << setup.err;

  // The files, the shortcut, the Uninstall entry and the link handler.
  for (const char* file : {"desktop-shell.exe", "vardel-gateway.exe", "Uninstall.exe"}) {
    EXPECT_TRUE(fs::is_regular_file(install_ / file)) << file;
  }
  EXPECT_TRUE(fs::is_directory(install_ / "sidecars" / "windows"));
  // The package brings the folder without a helper. The copy_file further down counts on that too,
  // since it throws when the target exists.
  EXPECT_FALSE(fs::exists(install_ / "sidecars" / "windows" / "vardel-helper.exe"));
  EXPECT_TRUE(fs::is_regular_file(shortcut_)) << shortcut_;
  const std::string install_windows = local_ + "\\Programs\\Vardel";
  const RegistryValues uninstall = registry_values(wine_, kUninstallKey);
  // A missing value makes at() throw, which GoogleTest reports as a failure of this test.
  EXPECT_EQ(uninstall.at("DisplayName").data, "Vardel");
  EXPECT_EQ(uninstall.at("DisplayVersion").data, kVersion);
  EXPECT_EQ(uninstall.at("Publisher").data, "Vardel developers");
  EXPECT_EQ(uninstall.at("DisplayIcon").data, install_windows + "\\desktop-shell.exe,0");
  // The quotes belong to the stored value: they keep a path with a space, such as one holding a
  // user name, together as one argument.
  EXPECT_EQ(uninstall.at("UninstallString").data, "\"" + install_windows + "\\Uninstall.exe\"");
  EXPECT_EQ(uninstall.at("QuietUninstallString").data, "\"" + install_windows + "\\Uninstall.exe\" /S");
  EXPECT_EQ(uninstall.at("EstimatedSize").type, "REG_DWORD");
  // reg prints a DWORD in hexadecimal, and stoul with base 16 accepts the 0x prefix: "0x1a2b"
  // reads as 6699.
  EXPECT_NE(std::stoul(uninstall.at("EstimatedSize").data, nullptr, 16), 0u);
  const RegistryValues link = registry_values(wine_, kLinkKey);
  // Windows takes a class key for a link scheme when this value exists, whatever its data, so just
  // its presence is checked.
  EXPECT_TRUE(link.contains("URL Protocol"));
  EXPECT_EQ(registry_values(wine_, std::string(kLinkKey) + "\\shell\\open\\command").at("(Default)").data,
            "\"" + install_windows + "\\desktop-shell.exe\" \"%1\"");

  // The installed program serves the page.
  {
    // Two levels above Programs\Vardel is the local application data folder, so "serve" lies
    // outside the install folder, whose complete removal is checked later.
    WineProcess served(wine_.command((install_ / "desktop-shell.exe").string(), {"--serve"}), wine_.environment(),
                       install_.parent_path().parent_path() / "serve");
    std::smatch found;
    const std::regex announced("Vardel page: (http://127\\.0\\.0\\.1:[0-9]+/\\S*)");
    // Declared outside the lambda because the match holds iterators into this string, and found[1]
    // is read after the wait has ended.
    std::string out;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          out = served.out();
          return std::regex_search(out, found, announced);
        },
        std::chrono::seconds{60}))
        << out << served.err();
    // Redirects are followed, and curl writes a newline and the final status code after the body.
    const auto page = curl({"-sS", "-L", "-b", "", found[1].str(), "-w", "\n%{http_code}"});
    EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body;
    // The page has newlines of its own, so the last one is sought: "</html>\n200" gives "200".
    EXPECT_EQ(page.body.substr(page.body.rfind('\n') + 1), "200") << page.body;
  }
  kill_processes_mentioning(windows_path(install_ / "desktop-shell.exe"));

  // A run in system mode with a share, killed: its helper and its gateway stay running
  // and the proxy stays switched. The helper sits where a user puts it.
  const RegistryValues proxy_before = registry_values(wine_, kInternetSettings);
  fs::copy_file(wine_.windows_program("tools/dev-helper/vardel-dev-helper.exe"),
                install_ / "sidecars" / "windows" / "vardel-helper.exe");
  // Chosen outside the block because the port is checked again after the uninstall.
  const std::uint16_t share_port = free_port();
  {
    auto shell = start_installed();
    shell->ok("save_profile", {{"profile", profile("lab", "Lab", free_port(), free_port())}});
    shell->ok("set_selected_profile", {{"profileId", "lab"}});
    shell->ok("set_connection_mode", {{"mode", "system"}});
    ASSERT_EQ(shell->ok("connect")["connection"]["phase"], "connected");
    shell->ok("save_share", {{"share", share("lan", "socks", share_port)}});
    shell->ok("start_share", {{"shareId", "lan"}});
    // Proves that the proxy really was switched; otherwise finding the old settings at the end
    // would show nothing.
    ASSERT_EQ(registry_values(wine_, kInternetSettings).at("ProxyEnable").data, "0x1");
    // Killed while the client object still exists, so the program gets no orderly shutdown in
    // which to stop its sidecars or restore the proxy.
    kill_processes_mentioning(windows_path(install_ / "desktop-shell.exe"));
  }
  // This prefix's sidecars, by the paths they run from (other tests may run theirs).
  const std::string helper_program = install_windows + "\\sidecars\\windows\\vardel-helper.exe";
  const std::string gateway_program = install_windows + "\\vardel-gateway.exe";
  // Fatal preconditions: if no sidecar outlived the kill, finding none after the uninstall would
  // prove nothing.
  ASSERT_FALSE(processes_mentioning(helper_program).empty());
  ASSERT_FALSE(processes_mentioning(gateway_program).empty());
  // What start at login, the proxy repair and the window's browser leave for the uninstaller.
  set_registry_value(wine_, kRunKey, "Vardel", {"REG_SZ", "\"" + install_windows + "\\desktop-shell.exe\" --hidden"});
  // A RunOnce name starting with "!" tells Windows to delete the value after its command has run
  // instead of before.
  set_registry_value(wine_, kRunOnceKey, "!Vardel proxy repair",
                     {"REG_SZ", "\"" + install_windows + "\\desktop-shell.exe\" --repair-proxy"});
  const fs::path local_data = wine_.linux_path(local_ + "\\app.vardel.desktop");
  const fs::path records = wine_.linux_path(roaming_ + "\\app.vardel.desktop");
  fs::create_directories(local_data / "edge-window" / "Default");

  // The NSIS uninstaller copies itself to %TEMP% and returns at once: wait for its effects.
  wine_.run((install_ / "Uninstall.exe").string(), {"/S"}, std::chrono::seconds{120});
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(install_); }, std::chrono::seconds{120}))
      << "left in the install folder: " << (fs::exists(install_) ? fs::directory_iterator(install_)->path().string() : "");
  // The helper gets time to end; the gateway and its port are then checked without a further wait.
  EXPECT_TRUE(test_support::eventually([&] { return processes_mentioning(helper_program).empty(); },
                                       std::chrono::seconds{30}));
  EXPECT_TRUE(processes_mentioning(gateway_program).empty());
  EXPECT_TRUE(port_is_free(share_port));
  // The checks after this one do not poll, so they count on the uninstaller being done with its
  // other entries when this key is gone.
  EXPECT_TRUE(test_support::eventually([&] { return !key_exists(wine_, kUninstallKey); }, std::chrono::seconds{30}));
  EXPECT_FALSE(key_exists(wine_, kLinkKey));
  EXPECT_FALSE(fs::exists(shortcut_));
  EXPECT_FALSE(registry_values(wine_, kRunKey).contains("Vardel"));
  // Passes whether the whole key is gone or it remains without this value.
  EXPECT_FALSE(key_exists(wine_, kRunOnceKey) && registry_values(wine_, kRunOnceKey).contains("!Vardel proxy repair"));
  EXPECT_FALSE(fs::exists(local_data / "edge-window"));
  const RegistryValues proxy_after = registry_values(wine_, kInternetSettings);
  // Gives an absent value a text of its own, so absent before and absent after compare equal,
  // while a ProxyServer left behind where none was set differs from "(absent)".
  auto value_of = [](const RegistryValues& values, const char* name) {
    auto found = values.find(name);
    return found == values.end() ? std::string("(absent)") : found->second.data;
  };
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
    EXPECT_EQ(value_of(proxy_after, name), value_of(proxy_before, name)) << name;
  }
  // A silent uninstall keeps the user's records.
  EXPECT_TRUE(fs::is_regular_file(records / "profiles.json"));
  EXPECT_TRUE(fs::is_regular_file(records / "shares.json"));
}

TEST_F(WindowsPackages, ThePortableZipKeepsItsDataBesideTheProgram) {
  test_support::TempDir unpacked;
  // cmake -E tar unpacks into the current folder, so the outer cmake -E chdir moves there first.
  const auto extracted =
      vardel::e2e::run_to_end({"cmake", "-E", "chdir", unpacked.path().string(), "cmake", "-E", "tar", "xf", kZip.string()},
                              vardel::e2e::environment_with({}), {}, std::chrono::seconds{60});
  ASSERT_EQ(extracted.exit_code, 0) << shown(extracted);
  const fs::path app = unpacked.path() / "Vardel";
  EXPECT_TRUE(fs::is_regular_file(app / "vardel-portable"));
  EXPECT_TRUE(fs::is_regular_file(app / "vardel-gateway.exe"));
  EXPECT_TRUE(fs::is_directory(app / "sidecars" / "windows"));
  {
    // The block ends the shell before the file is looked for. Saving one profile is enough to make
    // the program write its data folder.
    StdioShell shell(wine_.command((app / "desktop-shell.exe").string(), {"--stdio"}), wine_.environment());
    shell.ok("save_profile", {{"profile", profile("lab", "Lab", free_port(), free_port())}});
  }
  EXPECT_TRUE(fs::is_regular_file(app / "portable-data" / "config" / "profiles.json"));
  // The fixture's TearDown looks for the install folder alone, so this test ends what ran from the
  // unpacked one, under both spellings, before the temporary folder goes.
  kill_processes_mentioning(windows_path(unpacked.path()));
  kill_processes_mentioning(unpacked.path().string());
}

}  // namespace
}  // namespace vardel::shell::testing
