// Stopping sidecars left by an earlier run, on Windows (and under Wine, whose tasklist
// prints nothing and whose taskkill knows no /T): a process named by a pid file, and
// the engine found by how it was started. Each is ended only when it belongs to this
// data root. Real processes: copies of the sleeping fixture under sidecar names.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/processes.hpp"
#include "runtime/process/process_stop.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::runtime {

inline void PrintTo(RecordedProcess verdict, std::ostream* out) {
  *out << (verdict == RecordedProcess::ours ? "ours" : verdict == RecordedProcess::stale ? "stale" : "gone");
}

namespace {

namespace fs = std::filesystem;
using platform::display_path;
using test_support::eventually;

// A sleeping process, stopped when the test lets go of it, whatever its assertions did.
// It counts as started once it says so on its output: a Wine process ended while it
// still sets itself up can leave its console host running, which holds the test's
// output open.
class Sleeper {
 public:
  Sleeper(const fs::path& program, const std::vector<std::string>& extra, const fs::path& output) {
    std::vector<std::string> arguments{"sleep", "60"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto file = platform::OutputFile::open_for_append(output);
    if (!file) throw std::runtime_error(file.error());
    auto started = platform::spawn_child(
        platform::SpawnRequest{.program = display_path(program), .arguments = arguments, .standard_output = &*file});
    if (!started) throw std::runtime_error(started.error());
    child_ = std::make_unique<platform::ChildProcess>(std::move(*started));
    if (!eventually([&] { return test_support::read_file(output).find("sleeping") != std::string::npos; })) {
      throw std::runtime_error("the sleeper did not start");
    }
  }
  ~Sleeper() { stop_child_process(*child_); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  std::uint32_t pid() const { return child_->pid(); }
  bool ended() { return eventually([&] { return child_->has_exited().value_or(false); }); }
  bool running() { return !child_->has_exited().value_or(true); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

// The fixture, and copies of it under the names of the helper and the engine.
class Programs {
 public:
  Programs() {
    fs::copy_file(fixture, folder_.path() / "vardel-helper.exe");
    fs::copy_file(fixture, folder_.path() / "vardel-tunnel.exe");
  }
  const fs::path fixture = test_support::native_build_path(REPORT_FIXTURE);
  fs::path helper() const { return folder_.path() / "vardel-helper.exe"; }
  fs::path engine() const { return folder_.path() / "vardel-tunnel.exe"; }
  const fs::path& folder() const { return folder_.path(); }
  // A fresh file for one sleeper's output.
  fs::path output() { return folder_.path() / ("sleeper-" + std::to_string(++outputs_) + ".out"); }

 private:
  test_support::TempDir folder_;
  int outputs_ = 0;
};

TEST(KillRecordedProcess, EndsTheSidecarTheFileBelongsToAndNothingElse) {
  Programs programs;
  const std::string config = display_path(programs.folder() / "runtime" / "helper.json");
  const std::string other_config = display_path(programs.folder() / "elsewhere" / "helper.json");
  const SidecarIdentity helper{"--config", config, "vardel-helper.exe"};
  struct Case {
    const char* name;
    fs::path program;
    std::vector<std::string> arguments;
    RecordedProcess verdict;
  } cases[] = {
      {"its helper", programs.helper(), {"--config", config}, RecordedProcess::ours},
      {"a helper of another data root", programs.helper(), {"--config", other_config}, RecordedProcess::stale},
      {"another program with the same arguments", programs.fixture, {"--config", config}, RecordedProcess::stale},
      {"its image without the configuration", programs.helper(), {}, RecordedProcess::stale},
  };
  for (const auto& c : cases) {
    Sleeper recorded(c.program, c.arguments, programs.output());
    const fs::path pid_file = programs.folder() / "helper.pid";
    test_support::write_file(pid_file, std::to_string(recorded.pid()) + "\r\n");
    EXPECT_EQ(kill_recorded_process(pid_file, helper), c.verdict) << c.name;
    if (c.verdict == RecordedProcess::ours) {
      EXPECT_TRUE(recorded.ended()) << c.name;
      EXPECT_TRUE(fs::exists(pid_file)) << c.name;  // the caller removes it
    } else {
      EXPECT_TRUE(recorded.running()) << c.name;
      EXPECT_FALSE(fs::exists(pid_file)) << c.name;  // stale
    }
  }
}

// The engine writes no pid file; it is found by its image and its command line. Another
// data root's engine (another portable copy, or another user's) runs the same program
// with another configuration file and is left alone.
TEST(KillSidecarsOf, EndsOnlyTheEngineStartedWithThisDataRootsConfiguration) {
  Programs programs;
  const std::string config = display_path(programs.folder() / "runtime" / "tunnel.json");
  const std::string other_config = display_path(programs.folder() / "other-root" / "runtime" / "tunnel.json");
  const SidecarIdentity engine{"-c", config, "vardel-tunnel.exe"};
  Sleeper leftover(programs.engine(), {"run", "-c", config, "-D", "tunnel-data"}, programs.output());
  Sleeper other_root(programs.engine(), {"run", "-c", other_config, "-D", "tunnel-data"}, programs.output());
  Sleeper spared(programs.engine(), {"run", "-c", config}, programs.output());
  Sleeper other_program(programs.fixture, {"run", "-c", config}, programs.output());
  const std::uint32_t spared_pids[] = {spared.pid()};
  kill_sidecars_of(engine, spared_pids);
  EXPECT_TRUE(leftover.ended());
  EXPECT_TRUE(other_root.running());
  EXPECT_TRUE(spared.running());
  EXPECT_TRUE(other_program.running());
}

}  // namespace
}  // namespace vardel::runtime
