// The Windows release build as a user gets it ("windows-release" preset): no source
// mode, so no path of the build machine inside its programs, and sidecars only from the
// program's own folder, `sidecars\windows` beside it, or the environment. A folder that
// a source build would fall back to, planted with an engine, is never run from.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/process.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/shell/wine_session.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSource = VARDEL_TEST_SOURCE_DIR;

// The release build folder; VARDEL_WINDOWS_RELEASE_DIR names another one.
fs::path release_build() {
  const char* named = std::getenv("VARDEL_WINDOWS_RELEASE_DIR");
  return named != nullptr ? fs::path(named) : kSource / "build" / "windows-release";
}

std::string shown(const vardel::e2e::Finished& done) {
  return "exit " + std::to_string(done.exit_code) + "\n" + done.out + done.err;
}

// The text as UTF-16LE bytes, as Windows code keeps wide strings.
std::string utf16le(const std::string& ascii) {
  std::string wide;
  for (char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

// Every spelling of the checkout's path a program could carry: as the build saw it, with
// Windows separators, and the Z: drive Wine shows it under; narrow and wide.
std::vector<std::string> build_machine_paths() {
  const std::string forward = kSource.string();
  std::string backward = forward;
  for (char& c : backward) {
    if (c == '/') c = '\\';
  }
  std::vector<std::string> needles;
  for (const std::string& path : {forward, backward, "Z:" + backward}) {
    needles.push_back(path);
    needles.push_back(utf16le(path));
  }
  return needles;
}

// Removes what it planted, and the folders it had to create for it, when the test ends.
class PlantedFile {
 public:
  PlantedFile(const fs::path& from, const fs::path& at) : at_(at) {
    fs::path missing = at.parent_path();
    while (!missing.empty() && !fs::exists(missing)) {
      created_top_ = missing;
      missing = missing.parent_path();
    }
    fs::create_directories(at.parent_path());
    fs::copy_file(from, at, fs::copy_options::overwrite_existing);
  }
  ~PlantedFile() {
    std::error_code ignored;
    fs::remove(at_, ignored);
    if (!created_top_.empty()) fs::remove_all(created_top_, ignored);
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;

 private:
  fs::path at_;
  fs::path created_top_;
};

// Removes a folder at the end of the test when it was not there at its start.
class RemovedIfNew {
 public:
  explicit RemovedIfNew(fs::path folder) : folder_(std::move(folder)), existed_(fs::exists(folder_)) {}
  ~RemovedIfNew() {
    std::error_code ignored;
    if (!existed_) fs::remove_all(folder_, ignored);
  }
  RemovedIfNew(const RemovedIfNew&) = delete;
  RemovedIfNew& operator=(const RemovedIfNew&) = delete;

 private:
  fs::path folder_;
  bool existed_;
};

// The prefix's powershell answers as an Administrator's does while the test runs, so that
// tunnel mode goes on to look for its engine; the prefix's own program is put back.
class ElevatedPowershell {
 public:
  ElevatedPowershell(const WineSession& wine, const fs::path& stand_in)
      : program_(wine.linux_path("C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe")),
        saved_(program_.string() + ".vardel-test-saved") {
    fs::rename(program_, saved_);
    fs::copy_file(stand_in, program_);
  }
  ~ElevatedPowershell() {
    std::error_code ignored;
    fs::remove(program_, ignored);
    fs::rename(saved_, program_, ignored);
  }
  ElevatedPowershell(const ElevatedPowershell&) = delete;
  ElevatedPowershell& operator=(const ElevatedPowershell&) = delete;

 private:
  fs::path program_;
  fs::path saved_;
};

class WineRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_.skip_reason().empty()) GTEST_SKIP() << wine_.skip_reason();
    // A no-op when ./x built it already.
    if (!std::getenv("VARDEL_WINDOWS_RELEASE_DIR")) {
      const auto configured = vardel::e2e::run_to_end({"cmake", "-S", kSource.string(), "--preset", "windows-release"},
                                                      vardel::e2e::environment_with({}), {}, std::chrono::seconds{300});
      ASSERT_EQ(configured.exit_code, 0) << shown(configured);
    }
    const auto built = vardel::e2e::run_to_end(
        {"cmake", "--build", release_build().string(), "--target", "desktop-shell", "vardel-gateway"},
        vardel::e2e::environment_with({}), {}, std::chrono::seconds{1500});
    ASSERT_EQ(built.exit_code, 0) << shown(built);
    app_ = root_.path() / "Vardel";
    fs::create_directories(app_);
    fs::copy_file(release_build() / "shell" / "desktop-shell.exe", app_ / "desktop-shell.exe");
    test_support::write_file(app_ / "vardel-portable", "");
  }

  void TearDown() override {
    kill_processes_mentioning(windows_path(root_.path()));
    kill_processes_mentioning(root_.path().string());
    kill_processes_mentioning(windows_path(kPlantedEngine));
  }

  std::unique_ptr<StdioShell> start(const Environment& extra) {
    return std::make_unique<StdioShell>(wine_.command((app_ / "desktop-shell.exe").string(), {"--stdio"}),
                                        wine_.environment(extra));
  }

  // Where a source build of this checkout looks for the engine when none is installed,
  // and the data folder it gives it.
  const fs::path kPlantedEngine = kSource / "shell" / "resources" / "sidecars" / "windows" / "vardel-tunnel.exe";
  const fs::path kSourceEngineData = kSource / "shell" / "target" / "tunnel-runtime";

  WineSession wine_;
  test_support::TempDir root_;
  fs::path app_;
};

TEST_F(WineRelease, TheProgramsCarryNoPathOfTheBuildMachine) {
  for (const char* program : {"shell/desktop-shell.exe", "gateway/vardel-gateway.exe"}) {
    SCOPED_TRACE(program);
    const std::string bytes = test_support::read_file(release_build() / program);
    ASSERT_FALSE(bytes.empty());
    for (const std::string& needle : build_machine_paths()) {
      EXPECT_EQ(bytes.find(needle), std::string::npos) << "the program carries the build machine's path "
                                                        << kSource.string();
    }
    // Stripped: no debug sections either, which would name the sources.
    const auto sections = vardel::e2e::run_to_end({"x86_64-w64-mingw32-objdump", "-h", (release_build() / program).string()},
                                                  vardel::e2e::environment_with({}), {}, std::chrono::seconds{60});
    ASSERT_EQ(sections.exit_code, 0) << shown(sections);
    EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << sections.out;
  }
}

TEST_F(WineRelease, AMissingSidecarIsNamedWithItsVariableAndNothingFromTheSourceFoldersRuns) {
  // Without a helper: the message tells a user what to set or where to put it.
  {
    auto shell = start({});
    shell->ok("save_profile", {{"profile", profile("lab", "Lab", free_port(), free_port())}});
    shell->ok("set_selected_profile", {{"profileId", "lab"}});
    const std::string error = shell->call("connect")["error"].get<std::string>();
    EXPECT_NE(error.find("vardel-helper.exe was not found: set VARDEL_HELPER_BIN"), std::string::npos) << error;
    EXPECT_NE(error.find(windows_path(app_ / "sidecars" / "windows")), std::string::npos) << error;
    EXPECT_EQ(error.find("repo root"), std::string::npos) << error;
    EXPECT_EQ(error.find("helper-agent"), std::string::npos) << error;
  }

  // With a helper, as an elevated user, and an engine planted where a source build would
  // have run one from: tunnel mode runs nothing and names the engine's variable.
  const RemovedIfNew source_engine_data(kSourceEngineData.parent_path());
  const PlantedFile engine(wine_.windows_program("tests/fixtures/tunnel_engine/fake-tunnel-engine.exe"),
                           kPlantedEngine);
  const ElevatedPowershell elevated(wine_, wine_.windows_program("tests/fixtures/elevated_powershell/elevated-powershell.exe"));
  fs::create_directories(app_ / "sidecars" / "windows");
  fs::copy_file(wine_.windows_program("tools/dev-helper/vardel-dev-helper.exe"),
                app_ / "sidecars" / "windows" / "vardel-helper.exe");
  auto shell = start({});
  shell->ok("set_connection_mode", {{"mode", "tunnel"}});
  const json answer = shell->call("connect");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  const std::string error = answer["error"].get<std::string>();
  EXPECT_NE(error.find("vardel-tunnel.exe was not found: set VARDEL_TUNNEL_BIN"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(kSourceEngineData / "engine-args.txt")) << "the planted engine ran";
  EXPECT_TRUE(processes_mentioning(windows_path(kPlantedEngine)).empty());
  const json connection = shell->ok("load_snapshot")["connection"];
  EXPECT_EQ(connection["phase"], "error");
  EXPECT_TRUE(connection["helperPid"].is_null());
  shell.reset();
  EXPECT_TRUE(processes_mentioning(root_.path().string()).empty());
}

}  // namespace
}  // namespace vardel::shell::testing
