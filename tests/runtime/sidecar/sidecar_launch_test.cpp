// Starting a sidecar: its log, its standard handles, its environment and the errors.
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "runtime/sidecar/sidecar_launch.hpp"
#include "tests/support/files.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using vardel::test_support::read_file;
using vardel::test_support::ScopedEnvironment;
using vardel::test_support::TempDir;

// REPORT_FIXTURE comes in as a macro, so this source does not name the program's location itself.
fs::path report_fixture() { return vardel::test_support::native_build_path(REPORT_FIXTURE); }

// Launching the same command twice shows two things at once: the missing folders "logs/nested" are
// made on the way, and the second run adds to the log instead of replacing it.
TEST(LaunchSidecar, AppendsBothStreamsToTheLogInANewFolder) {
  TempDir folder;
  fs::path log = folder.path() / "logs" / "nested" / "helper.log";
  fs::create_directories(folder.path() / "work");
  ScopedEnvironment inherited("VARDEL_STDERR_ALREADY_LOGGED", std::nullopt);
  // The first argument is the exit code that the loop expects back, here 4. The last one contains
  // a space, and the expected line "arg=C:\Vardel Data\helper.json" shows that it arrives as one
  // argument.
  LaunchCommand command{report_fixture(), {"4", "--config", "C:\\Vardel Data\\helper.json"}, folder.path() / "work"};
  for (int run = 0; run < 2; ++run) {
    auto child = launch_sidecar(command, log);
    ASSERT_TRUE(child) << child.error();
    // Waiting keeps the two runs from interleaving in the log and makes the exit code available
    // for the check.
    child->wait();
    EXPECT_EQ(child->exit_code(), 4);
  }
  // Output and error lines share this one text because both streams end up in the same file.
  std::string one_run =
      "args=2\narg=--config\narg=C:\\Vardel Data\\helper.json\nenv=1\ncwd=work\nstdin=eof\nstderr line\n";
  EXPECT_EQ(read_file(log), one_run + one_run);
}

// The cases stop the launch at successive steps: making the log's folder, opening the log, then
// starting the program.
TEST(LaunchSidecar, ReportsEachFailingStep) {
  TempDir folder;
  // A plain file where the log's parent folder should be makes creating that folder fail.
  vardel::test_support::write_file(folder.path() / "a-file", "x");
  // A folder already sitting at the log's own path makes opening the log fail.
  fs::create_directories(folder.path() / "a-folder.log");
  fs::path missing = folder.path() / "no-such-sidecar";
  struct Case {
    const char* name;
    LaunchCommand command;
    fs::path log;
    std::string prefix;
  } cases[] = {
      {"log folder cannot be made", {report_fixture(), {"0"}, std::nullopt}, folder.path() / "a-file" / "helper.log",
       "failed to create " + platform::display_path(folder.path() / "a-file") + ": "},
      {"log cannot be opened", {report_fixture(), {"0"}, std::nullopt}, folder.path() / "a-folder.log",
       "failed to open " + platform::display_path(folder.path() / "a-folder.log") + ": "},
      {"program missing", {missing, {"--config", "x"}, std::nullopt}, folder.path() / "helper.log",
       "failed to start " + platform::display_path(missing) + ": "},
      {"empty program", {"", {"--config", "x"}, std::nullopt}, folder.path() / "helper.log", "failed to start : "},
  };
  for (const auto& c : cases) {
    auto child = launch_sidecar(c.command, c.log);
    ASSERT_FALSE(child) << c.name;
    EXPECT_TRUE(child.error().starts_with(c.prefix)) << c.name << ": " << child.error();
    // Only the prefix is fixed here, so this length check proves that some cause follows it.
    EXPECT_GT(child.error().size(), c.prefix.size()) << c.name << ": the cause is missing";
  }
}

#if !defined(_WIN32)
// The script launcher gets "-3" before the command's arguments.
TEST(LaunchSidecar, PyIsAskedForPython3) {
  TempDir folder;
  vardel::test_support::write_file(folder.path() / "bin" / "py", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
  fs::permissions(folder.path() / "bin" / "py", fs::perms::owner_all);
  // PATH holds just this folder, so the bare name "py" finds the script above. The script itself
  // needs nothing from PATH, since it names /bin/sh in full and echo is built into the shell.
  ScopedEnvironment path("PATH", (folder.path() / "bin").string());
  auto child = launch_sidecar(LaunchCommand{"py", {"script.py", "--config", "c.json"}, folder.path()},
                              folder.path() / "gateway.log");
  ASSERT_TRUE(child) << child.error();
  child->wait();
  EXPECT_EQ(read_file(folder.path() / "gateway.log"), "[-3]\n[script.py]\n[--config]\n[c.json]\n");
}
#endif

}  // namespace
}  // namespace vardel::runtime
