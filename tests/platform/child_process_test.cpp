// Real children started through the platform layer: what they are given, where their
// output goes, and how their end is observed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/processes.hpp"
#include "tests/support/files.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::platform {
namespace {

using vardel::test_support::TempDir;

// Starts a small reporting program through spawn_child and run_tool and compares what it prints
// about its arguments, environment, directory and input with text built by expected_report. Its
// first argument is the exit code to end with, or "sleep" followed by a duration for the tests
// that need a child still running. The spawn tests send output to a log opened through OutputFile
// and read it after wait(), while the run_tool tests get it back in the result. The lifetime tests
// follow one child through has_exited, terminate, wait and exit_code.
std::string report_fixture() { return display_path(vardel::test_support::native_build_path(REPORT_FIXTURE)); }

// The count comes first, so a lost, split or empty argument changes the text. {"x y"}, "(unset)"
// and "build" give args=1, arg=x y, env=(unset), cwd=build and stdin=eof, one to a line. The
// directory is its last name alone, not a full path.
std::string expected_report(const std::vector<std::string>& arguments, const std::string& env,
                            const std::string& directory) {
  std::string text = "args=" + std::to_string(arguments.size()) + "\n";
  for (const auto& argument : arguments) text += "arg=" + argument + "\n";
  return text + "env=" + env + "\ncwd=" + directory + "\nstdin=eof\n";
}

// The name becomes the suffix of the generated test's name.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;
};

class SpawnArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Each argument must arrive exactly as given: no splitting, no quote or backslash changes.
TEST_P(SpawnArguments, ReachTheChildUnchanged) {
  TempDir folder;
  auto log = OutputFile::open_for_append(folder.path() / "out.log");
  ASSERT_TRUE(log) << log.error();
  // Standard error gets its own OutputFile on the same log, so one file shows both streams.
  auto error_log = log->duplicate();
  ASSERT_TRUE(error_log) << error_log.error();
  std::filesystem::create_directories(folder.path() / "work dir");

  SpawnRequest launch;
  launch.program = report_fixture();
  // The exit code goes first and is not part of the report: the "plain" case sends three
  // arguments, and the child reports args=2.
  launch.arguments = {"5"};
  launch.arguments.insert(launch.arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  // The space in the folder's name checks that the directory, too, arrives whole.
  launch.working_directory = folder.path() / "work dir";
  launch.added_environment = {{"VARDEL_STDERR_ALREADY_LOGGED", "1"}};
  launch.standard_output = &*log;
  launch.standard_error = &*error_log;
  auto child = spawn_child(launch);
  ASSERT_TRUE(child) << child.error();
  // The exit code and the log are final only after the child has ended, so both are read after
  // this.
  child->wait();
  EXPECT_EQ(child->exit_code(), 5);
  auto exited = child->has_exited();
  ASSERT_TRUE(exited);
  EXPECT_TRUE(*exited);
  EXPECT_EQ(vardel::test_support::read_file(folder.path() / "out.log"),
            expected_report(GetParam().arguments, "1", "work dir") + "stderr line\n");
}

// The cases pick out what quoting can damage: an empty argument that could vanish, a lone quote, a
// backslash at the end that could swallow a closing quote, and text outside ASCII.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnArguments,
    ::testing::Values(ArgumentCase{"plain", {"--config", "helper.json"}},
                      ArgumentCase{"spaces", {"C:\\Program Files\\Vardel\\helper.json", "two  spaces"}},
                      ArgumentCase{"empty", {"", "after-empty"}},
                      ArgumentCase{"quotes", {"say \"hi\"", "\"", "a\"b"}},
                      ArgumentCase{"backslashes", {"dir\\", "dir with space\\", "a\\\\\"b", "\\\\server\\share"}},
                      ArgumentCase{"unicode", {"Grüße", "日本"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpawnChild, AppendsToExistingOutputAndReplacesAnInheritedValue) {
  TempDir folder;
  vardel::test_support::write_file(folder.path() / "out.log", "earlier run\n");
  // The test's own environment holds 0 while the request adds 1, so env=1 in the report proves
  // that the added value wins over the inherited one.
  vardel::test_support::ScopedEnvironment inherited("VARDEL_STDERR_ALREADY_LOGGED", "0");
  auto log = OutputFile::open_for_append(folder.path() / "out.log");
  ASSERT_TRUE(log) << log.error();
  SpawnRequest launch;
  launch.program = report_fixture();
  launch.arguments = {"0"};
  launch.working_directory = folder.path();
  launch.added_environment = {{"VARDEL_STDERR_ALREADY_LOGGED", "1"}};
  launch.standard_output = &*log;  // standard error goes to the null device
  auto child = spawn_child(launch);
  ASSERT_TRUE(child) << child.error();
  child->wait();
  // The sole argument was the exit code, so the report lists none, and no "stderr line" follows
  // it.
  EXPECT_EQ(vardel::test_support::read_file(folder.path() / "out.log"),
            "earlier run\n" + expected_report({}, "1", folder.path().filename().string()));
}

TEST(SpawnChild, FailsWithTheSystemsCause) {
  TempDir folder;
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::filesystem::path> directory;
  } cases[] = {
      {"missing program", display_path(folder.path() / "no-such-program"), std::nullopt},
      {"empty program", "", std::nullopt},
      {"missing directory", report_fixture(), folder.path() / "no-such-directory"},
  };
  for (const auto& c : cases) {
    SpawnRequest launch;
    launch.program = c.program;
    launch.arguments = {"0"};
    launch.working_directory = c.directory;
    auto child = spawn_child(launch);
    // The failure has to come from spawn_child itself, not later as the exit code of a child that
    // never ran the program.
    ASSERT_FALSE(child) << c.name;
    EXPECT_FALSE(child.error().empty()) << c.name;
  }
}

TEST(ChildProcessLifetime, RunningUntilTerminatedThenExited) {
  auto child = spawn_child(SpawnRequest{.program = report_fixture(), .arguments = {"sleep", "60"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_NE(child->pid(), 0u);
  auto running = child->has_exited();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(*running);
  // A running child has no exit code yet, which is an empty value and not 0.
  EXPECT_FALSE(child->exit_code());
  ASSERT_TRUE(child->terminate());
  child->wait();
#if defined(_WIN32)
  EXPECT_EQ(child->exit_code(), 1);
#else
  // An end by signal is reported as 128 plus its number, so SIGKILL, which is 9, gives 137.
  EXPECT_EQ(child->exit_code(), 128 + 9);
#endif
  auto exited = child->has_exited();
  ASSERT_TRUE(exited);
  EXPECT_TRUE(*exited);
  // Ending an ended child is not an error.
  EXPECT_TRUE(child->terminate());
}

TEST(ChildProcessLifetime, HasExitedTurnsTrueWithoutWaiting) {
  auto child = spawn_child(SpawnRequest{.program = report_fixture(), .arguments = {"sleep", "0"}});
  ASSERT_TRUE(child) << child.error();
  // An error counts as "not yet", so polling goes on until the limit instead of passing.
  EXPECT_TRUE(vardel::test_support::eventually([&] { return child->has_exited().value_or(false); }));
  child->wait();
  EXPECT_EQ(child->exit_code(), 0);
}

TEST(ChildProcessLifetime, MovedObjectKeepsTheProcess) {
  auto child = spawn_child(SpawnRequest{.program = report_fixture(), .arguments = {"sleep", "60"}});
  ASSERT_TRUE(child) << child.error();
  std::uint32_t pid = child->pid();
  ChildProcess moved = std::move(*child);
  EXPECT_EQ(moved.pid(), pid);
  // Here an error counts as "exited", so it fails the check rather than passing for a running
  // child.
  EXPECT_FALSE(moved.has_exited().value_or(true));
  ASSERT_TRUE(moved.terminate());
  moved.wait();
}

TEST(RunTool, CapturesOutputAndExitCode) {
  auto run = run_tool(report_fixture(), {"7", "x y"}, ToolOutput::capture);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 7);
  // The tool's standard error goes to the null device, its input is at its end, and
  // nothing is added to its environment.
  EXPECT_EQ(run->output, expected_report({"x y"}, "(unset)", std::filesystem::current_path().filename().string()));
}

TEST(RunTool, DiscardedOutputAndMissingTool) {
  auto discarded = run_tool(report_fixture(), {"3"}, ToolOutput::discard);
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->exit_code, 3);
  EXPECT_EQ(discarded->output, "");
  // A tool that cannot be started gives no result at all, unlike one that ran and returned a
  // nonzero code.
  EXPECT_FALSE(run_tool("vardel-no-such-tool-anywhere", {}, ToolOutput::capture));
}

}  // namespace
}  // namespace vardel::platform
