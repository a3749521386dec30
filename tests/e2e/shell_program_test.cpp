// desktop-shell as a program: its command line, failed start-up, installation.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "vardel/version.hpp"
#include "tests/e2e/shell_fixture.hpp"
#include "tests/support/files.hpp"

namespace vardel::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the built programs and the install step as child processes and judges them by exit code,
// output and the files they leave behind. The start-up tests take the display away or block the
// configuration folder and expect the program to end by itself with a message on its error stream.
// The install test fills a prefix inside its temporary home, then starts the programs from there.
// The last test alone sets up a virtual display and a WebDriver, to show that a driver gets no
// session unless the program was told to allow it.
EnvironmentChanges without_display(const ProgramHome& root) {
  auto changes = root.environment();
  changes["DISPLAY"] = std::nullopt;
  return changes;
}

TEST(ShellProgram, PrintsItsVersion) {
  const auto done = run_to_end({shell_binary().string(), "--version"}, environment_with({{"DISPLAY", std::nullopt}}));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, std::string{vardel::kProjectVersion} + "\n");
}

TEST(ShellProgram, SetupFailureEndsWithTheMessage) {
  ProgramHome root("setup-failure");
  // A regular file cannot be a parent folder, so creating blocker/config fails even for root, whom
  // permission bits would not stop. The temporary stream closes at the end of this statement, so
  // the file is there before the program starts.
  std::ofstream(root.path() / "blocker") << "a file where a folder should be";
  auto changes = without_display(root);
  changes["XDG_CONFIG_HOME"] = (root.path() / "blocker" / "config").string();
  const auto done = run_to_end({shell_binary().string()}, environment_with(changes));
  EXPECT_NE(done.exit_code, 0);
  // The display is missing as well, so this text shows that the folders are set up before the
  // display is opened.
  EXPECT_NE(done.err.find("failed to create "), std::string::npos) << done.err;
  EXPECT_TRUE(done.out.empty()) << done.out;
}

TEST(ShellProgram, WithoutADisplayItEndsWithAnError) {
  ProgramHome root("no-display");
  const auto done = run_to_end({shell_binary().string()}, environment_with(without_display(root)));
  EXPECT_NE(done.exit_code, 0);
  EXPECT_NE(done.err.find("cannot open the display"), std::string::npos) << done.err;
}

TEST(ShellProgram, UnknownArgumentIsAUsageError) {
  const auto done = run_to_end({shell_binary().string(), "--no-such-flag"}, environment_with({}));
  EXPECT_NE(done.exit_code, 0);
  EXPECT_NE(done.err.find("--no-such-flag"), std::string::npos) << done.err;
}

TEST(ShellProgram, InstallPutsProgramsEntryIconAndDocsInPlace) {
  ProgramHome root("install");
  const auto prefix = root.path() / "prefix";
  // cmake --install copies what is already built and compiles nothing, so the build tree must be
  // complete before this test runs.
  const auto done = run_to_end({"cmake", "--install", VARDEL_TEST_BINARY_DIR, "--prefix", prefix.string()},
                               environment_with({}), {}, std::chrono::seconds{120});
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin/desktop-shell"));
  // The gateway where an installed desktop-shell looks for it.
  const auto gateway = prefix / "lib/vardel/vardel-gateway";
  ASSERT_TRUE(fs::is_regular_file(gateway));
  EXPECT_NE(fs::status(gateway).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/vardel/copyright"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/vardel/changelog.gz"));
  const bool icon = fs::is_regular_file(prefix / "share/icons/hicolor/512x512/apps/app.vardel.desktop.png") ||
                    fs::is_regular_file(prefix / "share/icons/hicolor/64x64/apps/app.vardel.desktop.png");
  EXPECT_TRUE(icon) << "the icon in the hicolor theme";

  const auto entry_path = prefix / "share/applications/app.vardel.desktop.desktop";
  const std::string text = vardel::test_support::read_file(entry_path);
  // Each pattern has a newline on both sides and so matches a whole line only:
  // "GenericName=Vardel" or "Name=Vardel Desktop" would not pass for "Name=Vardel".
  for (const char* line : {"\nName=Vardel\n", "\nExec=desktop-shell %u\n", "\nIcon=app.vardel.desktop\n",
                           "\nMimeType=x-scheme-handler/vardel;\n", "\nStartupWMClass=app.vardel.desktop\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  const auto validated = run_to_end({"desktop-file-validate", entry_path.string()}, environment_with({}));
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
  // The validator can print warnings and still exit with 0, so its output must be empty too.
  EXPECT_EQ(validated.out + validated.err, "");

  const auto version = run_to_end({(prefix / "bin/desktop-shell").string(), "--version"}, environment_with({}));
  EXPECT_EQ(version.out, std::string{vardel::kProjectVersion} + "\n");
  const auto gateway_help = run_to_end({gateway.string(), "--help"}, environment_with({}));
  EXPECT_EQ(gateway_help.exit_code, 0) << gateway_help.err;
}

TEST(ShellProgram, AutomationStaysOffWithoutTheArgument) {
  ProgramHome root("no-automation");
  VirtualDisplay display(root.path());
  auto changes = root.environment();
  changes["DISPLAY"] = display.name();
  WebDriver driver(environment_with(changes), root.path());
  const nlohmann::json capabilities{
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", shell_binary().string()}, {"args", nlohmann::json::array()}}}}}}}};
  // The window opens but never accepts the driver, so no session can start.
  EXPECT_ANY_THROW(driver.call("POST", "/session", capabilities, std::chrono::seconds{15}));
}

}  // namespace
}  // namespace vardel::e2e
