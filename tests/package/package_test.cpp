// The vardel_VERSION_amd64.deb as a user gets it: built from this checkout, unpacked into a
// temporary root, checked with Debian's own tools, and run from that root. The
// packaged program has no source mode, so the build tree on this machine cannot
// help it: what it finds, it finds in the unpacked root.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::package {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vardel::e2e::Finished;
using vardel::e2e::run_to_end;

const fs::path kSource = VARDEL_TEST_SOURCE_DIR;
const fs::path kPackageBuild = kSource / "build" / "package";
const std::string kDebName = std::string{"vardel_"} + VARDEL_PACKAGE_VERSION + "_amd64.deb";

Finished run(const std::vector<std::string>& argv, std::chrono::seconds deadline = std::chrono::seconds{120}) {
  return run_to_end(argv, vardel::e2e::environment_with({}), {}, deadline);
}

std::string shown(const Finished& done) { return "exit " + std::to_string(done.exit_code) + "\n" + done.out + done.err; }

// Builds the package once for the whole program (a no-op when ./x already did) and unpacks it.
class PackageBuild : public ::testing::Environment {
 public:
  void SetUp() override {
    // Nothing from the caller's environment may point the program at a sidecar.
    for (const char* variable : {"VARDEL_HELPER_BIN", "VARDEL_TUNNEL_BIN", "VARDEL_GATEWAY_BIN", "VARDEL_PORTABLE"}) {
      ::unsetenv(variable);
    }
    const auto configured = run({"cmake", "-S", kSource.string(), "--preset", "package"}, std::chrono::seconds{300});
    ASSERT_EQ(configured.exit_code, 0) << shown(configured);
    const auto built = run({"cmake", "--build", kPackageBuild.string(), "--target", "package"}, std::chrono::seconds{1500});
    ASSERT_EQ(built.exit_code, 0) << shown(built);
    ASSERT_TRUE(fs::is_regular_file(deb())) << deb();
    root_ = std::make_unique<test_support::TempDir>();
    const auto unpacked = run({"dpkg", "-x", deb().string(), (root_->path() / "root").string()});
    ASSERT_EQ(unpacked.exit_code, 0) << shown(unpacked);
    ready_ = true;
  }
  void TearDown() override { root_.reset(); }

  static fs::path deb() { return kPackageBuild / kDebName; }
  static fs::path unpacked() { return root_->path() / "root"; }
  static bool ready() { return ready_; }

 private:
  static inline std::unique_ptr<test_support::TempDir> root_;
  static inline bool ready_ = false;
};

[[maybe_unused]] const auto* const kBuild = ::testing::AddGlobalTestEnvironment(new PackageBuild);

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PackageBuild::ready()) GTEST_FAIL() << "the package was not built and unpacked";
  }
  static fs::path deb() { return PackageBuild::deb(); }
  static fs::path unpacked() { return PackageBuild::unpacked(); }
};

TEST_F(PackageTest, HoldsExactlyTheProgramsEntryIconAndDocs) {
  const auto listing = run({"dpkg-deb", "-c", deb().string()});
  ASSERT_EQ(listing.exit_code, 0) << shown(listing);
  std::map<std::string, std::string> files;  // path -> mode and owner
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    if (!mode.empty() && mode[0] != 'd') files[path] = mode + " " + owner;
  }
  const std::map<std::string, std::string> expected{
      {"./usr/bin/desktop-shell", "-rwxr-xr-x root/root"},
      {"./usr/lib/vardel/vardel-gateway", "-rwxr-xr-x root/root"},
      {"./usr/share/applications/app.vardel.desktop.desktop", "-rw-r--r-- root/root"},
      {"./usr/share/icons/hicolor/512x512/apps/app.vardel.desktop.png", "-rw-r--r-- root/root"},
      {"./usr/share/doc/vardel/copyright", "-rw-r--r-- root/root"},
      {"./usr/share/doc/vardel/changelog.gz", "-rw-r--r-- root/root"},
      {"./usr/share/man/man1/desktop-shell.1.gz", "-rw-r--r-- root/root"},
  };
  EXPECT_EQ(files, expected) << listing.out;

  const auto control = run({"dpkg-deb", "-f", deb().string(), "Package", "Version", "Architecture", "Depends"});
  ASSERT_EQ(control.exit_code, 0) << shown(control);
  EXPECT_NE(control.out.find("Package: vardel\n"), std::string::npos) << control.out;
  EXPECT_NE(control.out.find(std::string{"Version: "} + VARDEL_PACKAGE_VERSION + "\n"), std::string::npos) << control.out;
  EXPECT_NE(control.out.find("Architecture: amd64\n"), std::string::npos) << control.out;
  for (const char* dependency : {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libstdc++6", "libayatana-appindicator3-1"}) {
    EXPECT_NE(control.out.find(dependency), std::string::npos) << dependency << " in\n" << control.out;
  }
}

TEST_F(PackageTest, DesktopEntryOpensVardelLinksAndNamesTheWindowClass) {
  const auto entry = unpacked() / "usr/share/applications/app.vardel.desktop.desktop";
  const std::string text = test_support::read_file(entry);
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Vardel\n",
                           "\nExec=desktop-shell %u\n", "\nIcon=app.vardel.desktop\n",
                           "\nStartupWMClass=app.vardel.desktop\n", "\nMimeType=x-scheme-handler/vardel;\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  const auto validated = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(validated.exit_code, 0) << shown(validated);
  EXPECT_EQ(validated.out + validated.err, "");

  // The icon is the size its theme folder names.
  const std::string png = test_support::read_file(unpacked() / "usr/share/icons/hicolor/512x512/apps/app.vardel.desktop.png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto be32 = [&](std::size_t at) {
    return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 | (unsigned char)png[at + 2] << 8 |
           (unsigned char)png[at + 3];
  };
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);
}

TEST_F(PackageTest, LintianReportsNoError) {
  const auto checked = run({"lintian", "--fail-on", "error", deb().string()}, std::chrono::seconds{300});
  EXPECT_EQ(checked.exit_code, 0) << shown(checked);
  std::istringstream lines(checked.out);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
}

// Sidecars that a failed case left running: pids recorded under the data root.
void end_recorded_sidecars(const fs::path& data) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(data, error)) {
    if (entry.path().extension() != ".pid") continue;
    std::ifstream file(entry.path());
    pid_t pid = 0;
    if (!(file >> pid) || pid <= 1) continue;
    std::error_code missing;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", missing).string();
    if (exe.find("vardel") == std::string::npos) continue;
    ::kill(pid, SIGKILL);
  }
}

class UnpackedProgramTest : public PackageTest {
 protected:
  void TearDown() override { end_recorded_sidecars(data_.path()); }
  shell::testing::Environment environment(bool with_helper) const {
    shell::testing::Environment env{{"XDG_CONFIG_HOME", (data_.path() / "config").string()},
                                    {"XDG_DATA_HOME", (data_.path() / "data").string()}};
    if (with_helper) env["VARDEL_HELPER_BIN"] = DEV_HELPER_PROGRAM;
    return env;
  }
  std::string program() const { return (unpacked() / "usr/bin/desktop-shell").string(); }
  json profile(std::uint16_t http, std::uint16_t socks) const {
    return {{"id", "packaged"},      {"name", "Packaged"},     {"brokerBaseUrl", "https://127.0.0.1:8443/relay"},
            {"clientToken", "token"}, {"verifyTls", true},      {"http2Ctl", false},
            {"http2Data", false},     {"httpPort", http},       {"socksPort", socks},
            {"httpTimeoutSeconds", 30}, {"flushDelaySeconds", 0.05}, {"idleRepollCtlSeconds", 1.0},
            {"idleRepollDataSeconds", 1.0}, {"traceEnabled", false}};
  }

  test_support::TempDir data_;
};

TEST_F(UnpackedProgramTest, CarriesNoPathOfTheBuildMachine) {
  const std::string binary = test_support::read_file(program());
  ASSERT_FALSE(binary.empty());
  for (const fs::path& path : {kSource, kPackageBuild, fs::path{VARDEL_TEST_BINARY_DIR}}) {
    EXPECT_EQ(binary.find(path.string()), std::string::npos) << path;
  }
}

TEST_F(UnpackedProgramTest, WithoutAHelperTheUserLearnsWhatToSetAndWhereItLooked) {
  shell::testing::StdioShell shell(program(), environment(false));
  shell.ok("save_profile", {{"profile", profile(shell::testing::free_port(), shell::testing::free_port())}});
  const auto answer = shell.call("connect");
  const fs::path usr = unpacked() / "usr";
  EXPECT_EQ(answer["error"], "vardel-helper was not found: set VARDEL_HELPER_BIN to the program's path, or install "
                             "vardel-helper in one of the folders searched (" +
                                 (usr / "bin/sidecars/linux").string() + ", " + (usr / "lib/vardel").string() + ", " +
                                 (usr / "bin").string() + ")")
      << answer.dump();
}

TEST_F(UnpackedProgramTest, SharesTheConnectionThroughTheUnpackedGateway) {
  shell::testing::HttpOrigin origin("through the packaged gateway\n");
  const std::uint16_t http = shell::testing::free_port(), socks = shell::testing::free_port();
  const std::uint16_t shared = shell::testing::free_port();
  shell::testing::StdioShell shell(program(), environment(true));
  shell.ok("save_profile", {{"profile", profile(http, socks)}});
  json snapshot = shell.ok("connect");
  ASSERT_EQ(snapshot["connection"]["phase"], "connected") << snapshot["connection"].dump();
  shell.ok("save_share", {{"share",
                           {{"id", "lan"}, {"name", "LAN"}, {"protocol", "socks"}, {"listenHost", "127.0.0.1"},
                            {"listenPort", shared}, {"username", "alice"}, {"password", "packaged pass"}}}});
  snapshot = shell.ok("start_share", {{"shareId", "lan"}});
  const auto& status = snapshot["shareStatuses"][0];
  ASSERT_TRUE(status["running"].get<bool>()) << snapshot["shareStatuses"].dump() << snapshot["shareLogTails"].dump();
  // The gateway the lookup found is the unpacked one.
  std::error_code error;
  const auto gateway = fs::read_symlink("/proc/" + std::to_string(status["pid"].get<int>()) + "/exe", error);
  EXPECT_EQ(gateway, unpacked() / "usr/lib/vardel/vardel-gateway") << error.message();

  const auto fetched = shell::testing::curl(
      {"-x", "socks5h://alice:packaged%20pass@127.0.0.1:" + std::to_string(shared), origin.url()});
  EXPECT_EQ(fetched.exit_code, 0);
  EXPECT_EQ(fetched.body, "through the packaged gateway\n");

  snapshot = shell.ok("disconnect");
  EXPECT_EQ(snapshot["connection"]["phase"], "disconnected");
}

}  // namespace
}  // namespace vardel::package
