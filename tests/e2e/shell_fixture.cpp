/*
 * Builds the surroundings of a window test and takes them down again. SetUp goes from a fresh
 * folder to a virtual display, a driver and a session that starts the real desktop-shell, each
 * step using what the earlier ones made. The environment put together on the way is kept, so that
 * a test can start the program again under the same conditions. TearDown releases the parts in the
 * opposite order and leaves the folder in place after a failure. The remaining helpers look from
 * outside the page: at the display for pictures and at /proc for the program's process.
 */
#include "tests/e2e/shell_fixture.hpp"

#include "tests/support/files.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/e2e/display_picture.hpp"

namespace vardel::e2e {

std::filesystem::path shell_binary() { return VARDEL_DESKTOP_SHELL; }

std::filesystem::path artifacts_dir() { return std::filesystem::path{VARDEL_TEST_SOURCE_DIR} / "build/artifacts/e2e"; }

ProgramHome::ProgramHome(const std::string& name)
    : path_(std::filesystem::path{VARDEL_TEST_BINARY_DIR} / "e2e-data" / (name + "-" + std::to_string(getpid()))) {
  // The pid in the name keeps simultaneous runs apart; a folder left by an earlier run that had
  // the same pid is cleared first.
  std::filesystem::remove_all(path_);
  for (const auto* sub : {"home", "config", "data", "cache", "runtime"}) {
    std::filesystem::create_directories(path_ / sub);
  }
  std::filesystem::permissions(path_ / "runtime", std::filesystem::perms::owner_all);
}

ProgramHome::~ProgramHome() {
  if (keep_) return;
  // An exception leaving a destructor would end the test program, so a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

EnvironmentChanges ProgramHome::environment() const {
  return {
      {"HOME", (path_ / "home").string()},
      {"XDG_CONFIG_HOME", (path_ / "config").string()},
      {"XDG_DATA_HOME", (path_ / "data").string()},
      {"XDG_CACHE_HOME", (path_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (path_ / "runtime").string()},
      {"VARDEL_PORTABLE", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      // No session bus (a bus that does not exist: no autolaunched one either).
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (path_ / "no-session-bus").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"VARDEL_HARDWARE_ACCELERATION", std::nullopt},
      // Containers seldom allow the web process sandbox's namespaces.
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
  };
}

void ShellWindowTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string{info->test_suite_name()} + "." + info->name();
  root_ = std::make_unique<ProgramHome>(name);
  display_ = std::make_unique<VirtualDisplay>(root_->path());
  auto changes = root_->environment();
  changes["DISPLAY"] = display_->name();
  // Applied last, so a test's own value wins over the defaults, as when ShellInstanceTest puts a
  // real session bus in place of the missing one.
  for (const auto& [key, value] : extra_environment()) changes[key] = value;
  environment_ = environment_with(changes);
  driver_ = std::make_unique<WebDriver>(environment_, root_->path());
  session_ = std::make_unique<Session>(*driver_, shell_binary().string(), program_arguments());
  // Tests call the program through window.vardelBridge, so a loaded document alone is not enough
  // to begin.
  ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.vardelBridge"))
      << "the page did not load; url " << session_->url();
}

void ShellWindowTest::TearDown() {
  session_.reset();
  driver_.reset();
  display_.reset();
  if (HasFailure()) root_->keep();  // with the program's and the driver's logs
  root_.reset();
}

// WebKit's own screenshot never answers while the web view draws without
// hardware acceleration, so the picture is taken from the display instead,
// where the window is what the user would see.
void ShellWindowTest::screenshot(const std::string& step) const {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto rect = session_->window_rect();
  const Area window{rect.value("x", 0), rect.value("y", 0), rect.value("width", 0), rect.value("height", 0)};
  // Once the cards have entered, the images are decoded and the latest change is painted.
  session_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const entering = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);"
      "Promise.all([...entering.map((a) => a.finished), ...[...document.images].map((i) => i.decode())]"
      "  .map((p) => p.catch(() => {})))"
      "  .then(() => requestAnimationFrame(() => requestAnimationFrame(done)));");
  // The script leaves out endless animations, whose finished promise never settles, and counts a
  // cancelled animation or a broken image as done. A frame callback runs before its frame is
  // painted, hence the second one nested in it. The file name has no suite name, so equal test and
  // step names in two suites would share a picture.
  save_display_picture(display_->name(), window, artifacts_dir() / (std::string{info->name()} + "-" + step + ".png"));
}

}  // namespace vardel::e2e

namespace vardel::e2e {

using test_support::read_file;

pid_t ShellWindowTest::shell_pid() const {
  const auto binary = shell_binary().string();
  const auto marker = "XDG_CONFIG_HOME=" + (root_->path() / "config").string();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The NUL makes this match the whole first argument, not a longer path that begins alike. The
    // driver is given the same environment, so the marker below would not be enough by itself.
    if (read_file(entry.path() / "cmdline").rfind(binary + '\0', 0) != 0) continue;
    if (read_file(entry.path() / "environ").find(marker + '\0') == std::string::npos) continue;
    return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

bool ShellWindowTest::wait_for_exit(pid_t pid, int tries) {
  for (int i = 0; i < tries; ++i) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.find(") ");
    // A program that has exited but was not yet reaped by its parent still has a stat file, with
    // state Z. With the default 100 tries at 100 ms apart, the wait lasts about ten seconds at
    // most.
    if (stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
  }
  return false;
}

}  // namespace vardel::e2e
