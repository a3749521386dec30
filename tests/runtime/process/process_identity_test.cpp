// Recognising this program's sidecars, and the guard around killing: pure tables that
// run on every platform (under Wine too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/process_identity.hpp"

namespace vardel::runtime {

inline void PrintTo(RecordedProcess verdict, std::ostream* out) {
  *out << (verdict == RecordedProcess::ours ? "ours" : verdict == RecordedProcess::stale ? "stale" : "gone");
}

namespace {

using namespace std::chrono_literals;

// /proc/PID/stat of a process named "a) (b c" (the name may hold anything but NUL),
// state S, started 123456 ticks after boot.
const std::string kStat =
    "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 150 0 0 0 1 2 0 0 20 0 1 0 123456 5636096 200 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcStat, StartTicksAndStateAreCountedAfterTheLastParenthesis) {
  EXPECT_EQ(start_ticks_from_stat(kStat), 123456u);
  EXPECT_FALSE(stat_says_ended(kStat));
  struct Case {
    const char* name;
    std::string stat;
    std::optional<std::uint64_t> ticks;
    bool ended;
  } cases[] = {
      {"zombie", "7 (x) Z 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", 99, true},
      {"dead", "7 (x) X 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", 99, true},
      {"too few fields", "7 (x) S 1 7", std::nullopt, false},
      {"no parenthesis", "7 x S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99", std::nullopt, true},
      {"start time not a number", "7 (x) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 -99 0", std::nullopt, false},
      {"empty", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_ticks_from_stat(c.stat), c.ticks) << c.name;
    EXPECT_EQ(stat_says_ended(c.stat), c.ended) << c.name;
  }
}

TEST(ProcStat, BootTimeIsTheBtimeLine) {
  EXPECT_EQ(boot_time_from_system_stat("cpu  1 2 3\ncpu0 1 2 3\nintr 5\nctxt 9\nbtime 1700000000\nprocesses 77\n"),
            1700000000);
  EXPECT_EQ(boot_time_from_system_stat("btime 5"), 5);
  EXPECT_EQ(boot_time_from_system_stat("cpu 1\nbtime\nprocesses 7\n"), std::nullopt);
  EXPECT_EQ(boot_time_from_system_stat("cpu 1\nbtime x\n"), std::nullopt);
  EXPECT_EQ(boot_time_from_system_stat("cpu 1\n"), std::nullopt);
}

TEST(ProcCmdline, ArgumentsEndInNulBytes) {
  using Arguments = std::vector<std::string>;
  EXPECT_EQ(arguments_from_command_line(std::string("a\0--config\0/r/helper.json\0", 26)),
            (Arguments{"a", "--config", "/r/helper.json"}));
  EXPECT_EQ(arguments_from_command_line(std::string("a\0b", 3)), (Arguments{"a", "b"}));
  EXPECT_EQ(arguments_from_command_line(std::string("a\0\0b\0", 5)), (Arguments{"a", "", "b"}));
  EXPECT_EQ(arguments_from_command_line(""), Arguments{});
}

TEST(SidecarIdentity, TheConfigurationOptionMustStandRightBeforeThePath) {
  const SidecarIdentity helper{"--config", "/data/runtime/helper.json", "vardel-helper.exe"};
  const SidecarIdentity engine{"-c", "/data/runtime/tunnel.json", "vardel-tunnel.exe"};
  struct Case {
    const char* name;
    const SidecarIdentity& identity;
    std::vector<std::string> arguments;
    bool named;
  } cases[] = {
      {"helper as started", helper, {"/opt/x/vardel-helper", "--config", "/data/runtime/helper.json"}, true},
      {"under another program name", helper, {"/home/u/my-agent", "--config", "/data/runtime/helper.json"}, true},
      {"from source", helper, {"go", "run", ".", "--config", "/data/runtime/helper.json", "--mode", "helper"}, true},
      {"engine as started", engine, {"sing-box", "run", "-c", "/data/runtime/tunnel.json", "-D", "/d"}, true},
      {"another data folder", helper, {"vardel-helper", "--config", "/other/runtime/helper.json"}, false},
      {"the path alone", helper, {"less", "/data/runtime/helper.json"}, false},
      {"the option last", helper, {"vardel-helper", "/data/runtime/helper.json", "--config"}, false},
      {"the engine's option for the helper", helper, {"x", "-c", "/data/runtime/helper.json"}, false},
      {"nothing", helper, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(arguments_name_config(c.arguments, c.identity), c.named) << c.name;
}

TEST(StartTime, TheBootTimeIsKnownToTheSecond) {
  const SystemTime written = SystemTime(std::chrono::seconds(1'700'000'100));
  // Boot at 1 700 000 000, 100 ticks per second.
  EXPECT_EQ(process_start_time(1'700'000'000, 9'950, 100), SystemTime(std::chrono::milliseconds(1'700'000'099'500)));
  struct Case {
    const char* name;
    std::uint64_t ticks;
    bool no_later;
  } cases[] = {
      {"long before", 100, true},
      {"the same second", 10'000, true},
      {"within the second of slack", 10'099, true},
      {"exactly one second after", 10'100, true},
      {"more than a second after", 10'101, false},
      {"an hour after", 370'000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(started_no_later_than(process_start_time(1'700'000'000, c.ticks, 100), written), c.no_later) << c.name;
  }
}

TEST(JudgeLinuxProcess, OursOnlyWithTheConfigurationAndAnEarlyEnoughStart) {
  const SidecarIdentity helper{"--config", "/rt/helper.json", "vardel-helper.exe"};
  const std::string ours_cmdline("vardel-helper\0--config\0/rt/helper.json\0", 39);
  const std::string boot = "cpu 1\nbtime 1700000000\n";
  // Started 50 s after boot; the pid file was written 60 s after boot.
  const std::string stat = "9 (vardel-helper) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000 0 0";
  const SystemTime written = SystemTime(std::chrono::seconds(1'700'000'060));
  struct Case {
    const char* name;
    LinuxProcessFacts facts;
    RecordedProcess verdict;
  } cases[] = {
      {"its sidecar", {stat, ours_cmdline, boot, 100}, RecordedProcess::ours},
      {"no such process", {std::nullopt, std::nullopt, boot, 100}, RecordedProcess::gone},
      {"a zombie", {"9 (vardel-helper) Z 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000", "", boot, 100},
       RecordedProcess::gone},
      {"another program", {stat, std::string("sleep\0" "300\0", 10), boot, 100}, RecordedProcess::stale},
      {"command line unreadable", {stat, std::nullopt, boot, 100}, RecordedProcess::stale},
      {"started after the file was written",
       {"9 (vardel-helper) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 7000 0 0", ours_cmdline, boot, 100},
       RecordedProcess::stale},
      {"boot time unknown", {stat, ours_cmdline, std::nullopt, 100}, RecordedProcess::stale},
      {"tick rate unknown", {stat, ours_cmdline, boot, 0}, RecordedProcess::stale},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_linux_process(c.facts, written, helper), c.verdict) << c.name;
}

TEST(JudgeWindowsImage, OursWhenTheImageIsTheResolvedProgram) {
  const SidecarIdentity helper{"--config", "C:\\rt\\helper.json", "vardel-helper.exe"};
  const SidecarIdentity overridden{"--config", "C:\\rt\\helper.json", "engine.exe"};
  EXPECT_EQ(judge_windows_image("vardel-helper.exe", helper), RecordedProcess::ours);
  EXPECT_EQ(judge_windows_image("VARDEL-HELPER.EXE", helper), RecordedProcess::ours);
  EXPECT_EQ(judge_windows_image("engine.exe", overridden), RecordedProcess::ours);
  EXPECT_EQ(judge_windows_image("notepad.exe", helper), RecordedProcess::stale);
  EXPECT_EQ(judge_windows_image("vardel-helper.exe", overridden), RecordedProcess::stale);
  EXPECT_EQ(judge_windows_image(std::nullopt, helper), RecordedProcess::gone);
}

TEST(ImageNameOfProgram, IsTheLowerCasedFileNameWithItsExtension) {
  EXPECT_EQ(image_name_of_program("vardel-helper.exe"), "vardel-helper.exe");
  EXPECT_EQ(image_name_of_program("Engine.EXE"), "engine.exe");
  EXPECT_EQ(image_name_of_program("go"), "go.exe");
  EXPECT_EQ(image_name_of_program("sing-box.1.8.exe"), "sing-box.1.8.exe");
  EXPECT_EQ(image_name_of_program(""), "");
}

TEST(TasklistPids, SecondFieldOfEveryCsvLine) {
  using Pids = std::vector<std::uint32_t>;
  EXPECT_EQ(pids_from_tasklist("\"vardel-tunnel.exe\",\"4321\",\"Console\",\"1\",\"12,345 K\"\r\n"
                               "\"vardel-tunnel.exe\",\"88\",\"Services\",\"0\",\"9,001 K\"\r\n"),
            (Pids{4321, 88}));
  EXPECT_EQ(pids_from_tasklist("INFO: No tasks are running which match the specified criteria.\r\n"), Pids{});
  EXPECT_EQ(pids_from_tasklist("\r\n\"a.exe\",\"12\"\r\n\"b.exe\",\"x\"\r\n\"c.exe\"\r\n\"a.exe\",\"12\"\r\n"),
            Pids{12});
  EXPECT_EQ(pids_from_tasklist("\"odd \"\"name\"\".exe\",\"7\",\"Console\""), Pids{7});
  EXPECT_EQ(pids_from_tasklist(""), Pids{});
}

// The guard every kill passes: tested as a plain function, so that no test ever sends
// a signal to pid 0, 1 or -1.
TEST(KillGuard, RefusesWholeGroupsEverythingAndThisProgramsOwnLine) {
  const std::vector<std::uint32_t> lineage{5000, 4000, 300, 1};  // this process, parent, ..., init
  struct Case {
    const char* name;
    std::uint32_t pid;
    bool allowed;
  } cases[] = {
      {"pid 0 (the caller's process group)", 0, false},
      {"pid 1 (init)", 1, false},
      {"-1 as unsigned (every process)", 0xFFFFFFFFu, false},
      {"a negative group id as unsigned", 0xFFFFF000u, false},
      {"beyond any process id", 0x40000000u, false},
      {"this process", 5000, false},
      {"its parent", 4000, false},
      {"a further ancestor", 300, false},
      {"a sidecar", 4321, true},
      {"the largest process id", 0x3FFFFFFFu, true},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_kill_allowed(c.pid, lineage), c.allowed) << c.name;
}

}  // namespace
}  // namespace vardel::runtime
