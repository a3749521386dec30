// Recognising this program's sidecars, and the guard around killing: pure tables that
// run on every platform (under Wine too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/process/process_identity.hpp"

namespace vardel::runtime {

// Stands in the namespace of the enum, outside the unnamed one, because GoogleTest finds PrintTo
// through the argument's type. Failures then show a word instead of raw bytes or a number.
inline void PrintTo(RecordedProcess verdict, std::ostream* out) {
  *out << (verdict == RecordedProcess::ours ? "ours" : verdict == RecordedProcess::stale ? "stale" : "gone");
}

namespace {

TEST(SidecarIdentity, TheConfigurationOptionMustStandRightBeforeThePath) {
  const SidecarIdentity helper{"--config", "/data/runtime/helper.json", "vardel-helper.exe"};
  const SidecarIdentity engine{"-c", "/data/runtime/tunnel.json", "vardel-tunnel.exe"};
  // The option and the path must be neighbours in that order, at any position: "go run . --config
  // <path> --mode helper" matches with two arguments after the pair. The program name plays no
  // part, so /home/u/my-agent matches as well. When the option comes last there is no following
  // argument to compare, and an empty list must simply give false.
  struct Case {
    const char* name;
    // Refers to one of the two identities above, which outlive the table.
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

// Whatever the clocks say: only the command line tells a sidecar of this data root
// from a program that took its recorded pid over.
TEST(JudgeLinuxProcess, OursExactlyWhenItsCommandLineHandsItTheConfiguration) {
  using Arguments = std::vector<std::string>;
  const SidecarIdentity helper{"--config", "/rt/helper.json", "vardel-helper.exe"};
  const Arguments ours{"vardel-helper", "--config", "/rt/helper.json"};
  // Builds facts with a fixed image name, so that these rows differ only in the command line.
  // Passing nullopt means the process exists but its command line could not be read.
  auto facts = [](std::optional<Arguments> arguments) {
    return std::optional<platform::ProcessFacts>(platform::ProcessFacts{"vardel-helper", std::move(arguments)});
  };
  struct Case {
    const char* name;
    // Two levels of absence give two verdicts: no facts at all means gone, while facts without
    // arguments mean stale. The difference has effects, since kill_recorded_process deletes the
    // pid file on stale and leaves it in place on gone.
    std::optional<platform::ProcessFacts> facts;
    RecordedProcess verdict;
  } cases[] = {
      {"its sidecar", facts(ours), RecordedProcess::ours},
      {"its sidecar under another image", {platform::ProcessFacts{"python3", ours}}, RecordedProcess::ours},
      {"no such process, or a zombie", std::nullopt, RecordedProcess::gone},
      {"another program", facts(Arguments{"sleep", "300"}), RecordedProcess::stale},
      {"another data root's sidecar", facts(Arguments{"vardel-helper", "--config", "/other/helper.json"}),
       RecordedProcess::stale},
      {"command line unreadable", facts(std::nullopt), RecordedProcess::stale},
      {"command line empty (a kernel thread)", facts(Arguments{}), RecordedProcess::stale},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_linux_process(c.facts, helper), c.verdict) << c.name;
}

// Stricter than the Linux rule: the image name must match in addition to the option and path. On
// Linux python3 with the right arguments is ours, whereas here notepad.exe with the right
// arguments is stale.
TEST(JudgeWindowsProcess, OursOnlyWithItsImageAndTheConfiguration) {
  using Arguments = std::vector<std::string>;
  const SidecarIdentity engine{"-c", "C:\\Users\\ann\\AppData\\Local\\app.vardel.desktop\\runtime\\tunnel.json",
                               "vardel-tunnel.exe"};
  // Contains a space, but arrives as one argument because the facts hold a command line that is
  // already split.
  const std::string program = "C:\\Program Files\\Vardel\\vardel-tunnel.exe";
  struct Case {
    const char* name;
    // Image and arguments can be missing independently. Without an image there is no process and
    // the verdict is gone; with an image but no arguments nothing proves which data root it
    // serves, so it is stale. Letter case is ignored in both the image and the configuration path.
    WindowsProcessFacts facts;
    RecordedProcess verdict;
  } cases[] = {
      {"its engine", {"vardel-tunnel.exe", Arguments{program, "run", "-c", engine.config_path, "-D", "d"}},
       RecordedProcess::ours},
      {"its engine, the path in other letter case",
       {"VARDEL-TUNNEL.EXE",
        Arguments{program, "run", "-c", "c:\\users\\ann\\appdata\\local\\APP.VARDEL.DESKTOP\\runtime\\tunnel.json"}},
       RecordedProcess::ours},
      {"another data root's engine",
       {"vardel-tunnel.exe", Arguments{program, "run", "-c", "D:\\Vardel\\portable-data\\runtime\\tunnel.json"}},
       RecordedProcess::stale},
      {"another user's engine",
       {"vardel-tunnel.exe",
        Arguments{program, "run", "-c", "C:\\Users\\bob\\AppData\\Local\\app.vardel.desktop\\runtime\\tunnel.json"}},
       RecordedProcess::stale},
      {"its image, command line unreadable", {"vardel-tunnel.exe", std::nullopt}, RecordedProcess::stale},
      {"the configuration handed to another program", {"notepad.exe", Arguments{"notepad", "-c", engine.config_path}},
       RecordedProcess::stale},
      {"the path without its option", {"vardel-tunnel.exe", Arguments{program, "check", engine.config_path}},
       RecordedProcess::stale},
      {"no such process", {std::nullopt, std::nullopt}, RecordedProcess::gone},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_windows_process(c.facts, engine), c.verdict) << c.name;
}

// Judges by the image name alone, with no command line to look at, so the configuration path in
// the identity has no influence on these results.
TEST(JudgeWindowsImage, OursWhenTheImageIsTheResolvedProgram) {
  const SidecarIdentity helper{"--config", "C:\\rt\\helper.json", "vardel-helper.exe"};
  // An identity whose program was replaced: engine.exe is now the expected image, and the usual
  // vardel-helper.exe becomes stale.
  const SidecarIdentity overridden{"--config", "C:\\rt\\helper.json", "engine.exe"};
  EXPECT_EQ(judge_windows_image("vardel-helper.exe", helper), RecordedProcess::ours);
  EXPECT_EQ(judge_windows_image("VARDEL-HELPER.EXE", helper), RecordedProcess::ours);
  EXPECT_EQ(judge_windows_image("engine.exe", overridden), RecordedProcess::ours);
  EXPECT_EQ(judge_windows_image("notepad.exe", helper), RecordedProcess::stale);
  EXPECT_EQ(judge_windows_image("vardel-helper.exe", overridden), RecordedProcess::stale);
  EXPECT_EQ(judge_windows_image(std::nullopt, helper), RecordedProcess::gone);
}

// The result has the form of the image field in SidecarIdentity, in lower case and with .exe at
// the end.
TEST(ImageNameOfProgram, IsTheLowerCasedFileNameWithItsExtension) {
  EXPECT_EQ(image_name_of_program("vardel-helper.exe"), "vardel-helper.exe");
  EXPECT_EQ(image_name_of_program("Engine.EXE"), "engine.exe");
  // Without an extension .exe is added, so that the name can equal a Windows image name.
  EXPECT_EQ(image_name_of_program("go"), "go.exe");
  // Dots inside the name are kept, and an ending that is already there is not doubled.
  EXPECT_EQ(image_name_of_program("sing-box.1.8.exe"), "sing-box.1.8.exe");
  // An empty program stays empty and does not become ".exe", which would look like a real image
  // name.
  EXPECT_EQ(image_name_of_program(""), "");
}

// The guard every kill passes: tested as a plain function, so that no test ever sends
// a signal to pid 0, 1 or -1.
TEST(KillGuard, RefusesWholeGroupsEverythingAndThisProgramsOwnLine) {
  // The guard gets the ancestor list as an argument, so made-up pids can be used. Each entry is
  // protected, not just the process and its parent.
  const std::vector<std::uint32_t> lineage{5000, 4000, 300, 1};  // this process, parent, ..., init
  // What remains allowed is 2 to 0x3FFFFFFF (1073741823), minus the lineage. The upper bound
  // matters because kill() takes a signed pid: 0xFFFFFFFF would become -1, and 0xFFFFF000 would
  // become -4096, which addresses process group 4096. The rows 0x3FFFFFFF and 0x40000000 pin the
  // limit from both sides.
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
