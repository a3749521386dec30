// What the system tells about processes for the identity checks and the kill guard,
// asked for real about this test process and its children.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "common/ascii_case.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/processes.hpp"
#if defined(_WIN32)
#include "platform/windows/system_tools.hpp"
#else
#include "platform/linux/proc_files.hpp"
#endif
#include "tests/support/files.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::platform {
namespace {

// Asks the system about live processes and compares the answers with what the tests already know:
// this process's own id, and children they start from the report fixture with "sleep 60" so that
// they stay alive during the checks. Tests about a process's end call terminate and then wait
// before asking again, because termination alone does not mean the process is gone. The later part
// differs by platform: on Windows it checks how system tools are located and started, elsewhere
// how /proc is read.
std::uint32_t own_pid() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

std::string report_fixture() { return display_path(test_support::native_build_path(REPORT_FIXTURE)); }

TEST(OwnProcessLineage, StartsWithThisProcessThenItsParent) {
  auto lineage = own_process_lineage();
  ASSERT_FALSE(lineage.empty());
  EXPECT_EQ(lineage.front(), own_pid());
#if !defined(_WIN32)
  ASSERT_GE(lineage.size(), 2u);
  EXPECT_EQ(lineage[1], static_cast<std::uint32_t>(::getppid()));
#endif
  // The walk up the parents must not come back to its start, as it could if parent ids formed a
  // loop.
  EXPECT_EQ(std::count(lineage.begin(), lineage.end(), own_pid()), 1);
}

TEST(ProcessRunning, TellsARunningProcessFromAnEndedOne) {
  EXPECT_TRUE(process_running(own_pid()));
  // Id 0 is never reported as a running process.
  EXPECT_FALSE(process_running(0));
  auto child = spawn_child(SpawnRequest{.program = report_fixture(), .arguments = {"sleep", "60"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(process_running(child->pid()));
  ASSERT_TRUE(child->terminate());
  // On Linux a killed child stays in the process table as a zombie until it is reaped. Waiting
  // makes the end definite before the next check, and pid() still returns the old number.
  child->wait();
  EXPECT_FALSE(process_running(child->pid()));
}

// The facts by which a sidecar is recognised, the same on every system: its program's
// file name and its arguments, and nothing once it has ended.
TEST(ProcessFacts, NameAChildsProgramAndArgumentsUntilItEnds) {
  auto child = spawn_child(SpawnRequest{.program = report_fixture(), .arguments = {"sleep", "60", "-c", "a b.json"}});
  ASSERT_TRUE(child) << child.error();
  const std::uint32_t pid = child->pid();
  const std::string image = std::filesystem::path(report_fixture()).filename().string();
  // Until the child has replaced itself with its program, it is a copy of this one.
  std::optional<ProcessFacts> facts;
  ASSERT_TRUE(test_support::eventually([&] {
    facts = process_facts(pid);
    // Five is the program plus its four arguments. Before the exec, the child still shows this
    // test's command line, so the count tells when the fixture has taken over.
    return facts && facts->arguments && facts->arguments->size() == 5;
  }));
  EXPECT_EQ(common::ascii_lowercase(facts->image_name), common::ascii_lowercase(image));
  ASSERT_TRUE(facts->arguments);
  ASSERT_EQ(facts->arguments->size(), 5u);
  // The first argument is skipped because it is the program as it was started. "a b.json" must
  // come back as one argument despite its space.
  EXPECT_EQ(std::vector<std::string>(facts->arguments->begin() + 1, facts->arguments->end()),
            (std::vector<std::string>{"sleep", "60", "-c", "a b.json"}));
  auto listed = listed_processes();
  auto found = std::find_if(listed.begin(), listed.end(), [&](const ListedProcess& p) { return p.pid == pid; });
  ASSERT_NE(found, listed.end());
  // The process list and the single lookup must agree exactly, letter case included, so that a
  // name from one can be matched against the other.
  EXPECT_EQ(found->image_name, facts->image_name);
  ASSERT_TRUE(child->terminate());
  child->wait();
  EXPECT_FALSE(process_facts(pid));
  EXPECT_FALSE(process_facts(0));
}

TEST(ProcessDescendants, IncludeAChildThisProcessStarted) {
  auto child = spawn_child(SpawnRequest{.program = report_fixture(), .arguments = {"sleep", "60"}});
  ASSERT_TRUE(child) << child.error();
  auto descendants = process_descendants(own_pid());
  EXPECT_NE(std::find(descendants.begin(), descendants.end(), child->pid()), descendants.end());
  // The process asked about is not its own descendant. A caller acting on the whole list therefore
  // does not hit itself.
  EXPECT_EQ(std::find(descendants.begin(), descendants.end(), own_pid()), descendants.end());
  EXPECT_TRUE(process_descendants(child->pid()).empty());
  ASSERT_TRUE(child->terminate());
  child->wait();
}

#if defined(_WIN32)

// The directory is passed in, so the expected paths are fixed text. PowerShell is the exception to
// the pattern: it lives in a subfolder of the system directory.
TEST(SystemTools, AreStartedByTheirFullPathsInTheSystemDirectory) {
  const std::filesystem::path system = L"C:\\Windows\\system32";
  EXPECT_EQ(system_tool_path(system, SystemTool::netstat), std::filesystem::path(L"C:\\Windows\\system32\\netstat.exe"));
  EXPECT_EQ(system_tool_path(system, SystemTool::tasklist),
            std::filesystem::path(L"C:\\Windows\\system32\\tasklist.exe"));
  EXPECT_EQ(system_tool_path(system, SystemTool::taskkill),
            std::filesystem::path(L"C:\\Windows\\system32\\taskkill.exe"));
  EXPECT_EQ(system_tool_path(system, SystemTool::powershell),
            std::filesystem::path(L"C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"));
}

TEST(SystemTools, TheSystemDirectoryIsTheOneTheSystemReports) {
  auto directory = system_directory();
  ASSERT_TRUE(directory);
  EXPECT_TRUE(directory->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*directory));
  wchar_t buffer[MAX_PATH];
  UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
  // On success GetSystemDirectoryW returns the length without the terminating NUL, so the string
  // is built from exactly that many characters.
  EXPECT_EQ(*directory, std::filesystem::path(std::wstring(buffer, length)));
}

// A tool planted in the current directory (or beside the program) is never the one
// started: the system's own tasklist answers.
TEST(SystemTools, AToolInTheCurrentDirectoryIsNotStarted) {
  auto directory = system_directory();
  ASSERT_TRUE(directory);
  if (!std::filesystem::exists(system_tool_path(*directory, SystemTool::tasklist))) {
    GTEST_SKIP() << "this system has no tasklist.exe";
  }
  std::filesystem::path planted_dir = std::filesystem::temp_directory_path() /
                                      ("vardel-planted-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(planted_dir);
  // The fixture poses as tasklist.exe. Its output contains "args=", which shows which of the two
  // programs answered.
  std::filesystem::copy_file(test_support::native_build_path(REPORT_FIXTURE), planted_dir / "tasklist.exe",
                             std::filesystem::copy_options::overwrite_existing);
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(planted_dir);
  // This is the control: it shows that the planted program really is found by its bare name.
  // Without it, the check on the full path could pass for the wrong reason.
  auto bare = run_tool("tasklist", {"7"}, ToolOutput::capture);
  auto system = run_system_tool(SystemTool::tasklist, {"7"}, ToolOutput::capture);
  // The current directory belongs to the whole process, so it is restored before any assertion can
  // leave the test. Windows also refuses to remove a directory that is some process's current one.
  std::filesystem::current_path(previous);
  std::error_code ignored;
  // With an error code this does not throw, so a leftover folder does not fail the test.
  std::filesystem::remove_all(planted_dir, ignored);
  // The bare name finds the planted program (it answers with the report fixture's
  // lines); the full path does not.
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->output.find("args="), std::string::npos);
  if (system) EXPECT_EQ(system->output.find("args="), std::string::npos);
}

#else

TEST(ProcFiles, DescribeThisProcess) {
  auto stat = process_stat_text(own_pid());
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->starts_with(std::to_string(own_pid()) + " (")) << *stat;
  auto command_line = process_command_line(own_pid());
  ASSERT_TRUE(command_line);
  // The command line is raw text with NUL separators. Searching for the name together with its NUL
  // requires that an argument ends there, so renaming the test binary breaks this line.
  EXPECT_NE(command_line->find(std::string("platform_process_tests") + '\0'), std::string::npos);
  auto ids = running_process_ids();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // binary_search is only meaningful on sorted input, which the line before has checked.
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), own_pid()));
  EXPECT_FALSE(process_stat_text(0));
}

#endif

}  // namespace
}  // namespace vardel::platform
