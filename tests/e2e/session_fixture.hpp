/*
 * Gives each test a home folder, X display and stored profile of its own, starts the program on
 * them as a child process, and watches it from outside through its tray item, windows, log and
 * files. SetUp has to finish before environment(), start() or run_once() is called, and overrides_
 * counts only if filled before them, since they read it at the call. tray_item() also needs
 * services_, which serve() creates. The item it returns is what the menu and title helpers then
 * poll. TearDown ends the program before the services and display that it uses.
 */
#pragma once
// The real desktop-shell in the desktop session for tests: a virtual display, the
// session bus of the dbus-run-session that ctest starts the tests under, the stand-in
// helper as its sidecar, and stand-in services (tray host, notification server).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/storage.hpp"
#include "tests/e2e/process.hpp"
#include "tests/e2e/shell_fixture.hpp"
#include "tests/e2e/stand_in_services.hpp"
#include "tests/e2e/x_windows.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/records.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;
using test_support::read_file;

inline constexpr const char* kProfileName = "Office relay";

// An unset variable becomes an empty string, since a std::string cannot be built from a null
// pointer; SetUp refuses to go on with it.
inline std::string session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr ? address : "";
}

inline bool process_alive(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name in parentheses: in "42 (sleep) S 1" the match is at
  // 9 and the letter at 11. A zombie, 'Z', counts as ended although its pid still exists.
  const auto state = stat.find(") ");
  return !stat.empty() && state != std::string::npos && stat[state + 2] != 'Z';
}

// Whether something listens on the loopback port.
inline bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A listener sees this probe as a real connection that closes without sending anything.
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

inline std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> all;
  for (const auto& entry : entries) all.push_back(entry.label);
  return all;
}

// The label must match exactly. The first match is returned as a copy, so it stays valid after the
// layout it came from is gone.
inline std::optional<MenuEntry> entry(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const auto& e : entries) {
    if (e.label == label) return e;
  }
  return std::nullopt;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(session_bus().empty()) << "run under dbus-run-session (ctest does)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = std::make_unique<ProgramHome>(std::string{info->test_suite_name()} + "." + info->name());
    display_ = std::make_unique<VirtualDisplay>(home_->path());
    // Both lambdas point into the test's home, so that the profile saved below lies in the data
    // root the program is started on.
    auto found = store::resolve_storage_paths(store::StorageEnvironment{
        std::nullopt, fs::path{"/nonexistent/desktop-shell"}, [this] { return std::expected<fs::path, std::string>(home_->path() / "config"); },
        [this] { return std::expected<fs::path, std::string>(home_->path() / "data"); }});
    ASSERT_TRUE(found) << found.error();
    paths_ = *found;
    auto profile = test_support::sample_profile("office", kProfileName);
    profile.http_port = test_support::free_port();
    profile.socks_port = test_support::free_port();
    ASSERT_TRUE(store::save_profiles(paths_, {profile}));
  }

  void TearDown() override {
    // The program goes first, so that it can stop its own helper; what helper.pid still names
    // afterwards is a leftover.
    program_.reset();
    // A helper the program left (killed before it could stop it): only when the pid
    // still names a process started with this test's helper configuration.
    if (const auto pid = helper_pid()) {
      const auto command_line = read_file("/proc/" + std::to_string(*pid) + "/cmdline");
      // The minus sign signals the whole process group that the helper leads, so its children end
      // with it.
      if (command_line.find((paths_.runtime_dir / "helper.json").string()) != std::string::npos) {
        ::kill(-static_cast<pid_t>(*pid), SIGKILL);
      }
    }
    services_.reset();
    display_.reset();
    // Has to come before the reset: a failed test keeps its folder, with the logs, for reading.
    if (HasFailure()) home_->keep();
    home_.reset();
  }

  // An override replaces this map and does not add to it, so it must repeat the memory backend to
  // keep the program off the user's stored settings.
  virtual EnvironmentChanges extra_environment() const { return {{"GSETTINGS_BACKEND", "memory"}}; }

  // Later layers win: the home's variables, the fixed ones, extra_environment(), then overrides_.
  // A test that sets VARDEL_HELPER_BIN in overrides_ thus replaces the development helper.
  std::vector<std::string> environment() const {
    auto changes = home_->environment();
    changes["DISPLAY"] = display_->name();
    changes["DBUS_SESSION_BUS_ADDRESS"] = session_bus();
    changes["VARDEL_HELPER_BIN"] = VARDEL_DEV_HELPER;
    changes["VARDEL_GATEWAY_BIN"] = VARDEL_GATEWAY;
    for (const auto& [key, value] : extra_environment()) changes[key] = value;
    for (const auto& [key, value] : overrides_) changes[key] = value;
    return environment_with(changes);
  }

  void serve(bool with_watcher) { services_ = std::make_unique<StandInServices>(with_watcher); }

  // Does not wait for a window or tray item; the tests poll for those.
  void start(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), shell_binary().string());
    program_ = std::make_unique<Background>(arguments, environment(), (home_->path() / "desktop-shell.log").string());
  }

  Finished run_once(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), shell_binary().string());
    // The environment is that of start(), so this second process shares the data root and bus and
    // can reach the program already running.
    return run_to_end(arguments, environment(), {}, std::chrono::seconds{60});
  }

  bool window_shown() const {
    for (const auto& window : shown_windows(display_->name())) {
      if (window.title == "Vardel") return true;
    }
    return false;
  }

  // The registered tray item, once its menu shows a view of the state.
  RegisteredItem tray_item() {
    std::optional<RegisteredItem> item;
    EXPECT_TRUE(eventually([&] {
      item = services_->item();
      // Being registered is not enough: the menu must be filled and the title must have moved on
      // from the bare "Vardel", for example to "Vardel: disconnected". On a timeout the test is
      // marked failed but goes on with an empty item.
      return item && entry(tray_.layout(*item), "Quit") && tray_.item_property(*item, "Title") != "Vardel";
    })) << log();
    return item.value_or(RegisteredItem{});
  }

  bool menu_shows(const RegisteredItem& item, const std::string& label) {
    return eventually([&] { return entry(tray_.layout(item), label).has_value(); });
  }
  // Connecting in system mode runs the desktop's own tools (kwriteconfig5 in a KDE
  // session), which take long on a loaded machine: the limit only bounds a failure.
  bool title_is(const RegisteredItem& item, const std::string& title,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return eventually([&] { return tray_.item_property(item, "Title") == title; }, limit);
  }
  void click(const RegisteredItem& item, const std::string& label) {
    // A fatal assertion leaves only this helper; the calling test continues unless it checks for
    // the failure.
    ASSERT_TRUE(tray_.click(item, label)) << label << " is not in the menu: " << ::testing::PrintToString(labels(tray_.layout(item)));
  }
  void connect_from_tray(const RegisteredItem& item) {
    click(item, std::string("Connect ") + kProfileName);
    // This is the proxy mode title, so a test in another mode has to click and wait for its own
    // title.
    ASSERT_TRUE(title_is(item, "Vardel: connected, proxy mode")) << log();
  }

  std::optional<std::uint32_t> helper_pid() const {
    std::ifstream file(paths_.runtime_dir / "helper.pid");
    std::uint32_t pid = 0;
    // Zero is refused because kill() with 0 would signal the test's own process group.
    if (file >> pid && pid > 0) return pid;
    return std::nullopt;
  }
  json preferences() const {
    const auto text = read_file(paths_.config_dir / "desktop-session.json");
    // A missing or empty file gives a null value, while damaged JSON throws.
    return text.empty() ? json() : json::parse(text);
  }
  std::string log() const { return read_file(home_->path() / "desktop-shell.log"); }
  fs::path autostart(const std::string& name) const { return home_->path() / "config" / "autostart" / name; }

  // The desktop-shells that run on this test's data root (however they were started).
  std::vector<pid_t> running_shells() const {
    // Entries in environ end with a NUL. Including it keeps a folder such as "config-old" from
    // matching "config".
    const auto marker = "XDG_CONFIG_HOME=" + (home_->path() / "config").string() + '\0';
    std::vector<pid_t> shells;
    for (const auto& process : fs::directory_iterator("/proc")) {
      const auto name = process.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // The NUL after the first argument makes this a match of the whole program path, not of a
      // longer name that begins with it.
      if (read_file(process.path() / "cmdline").rfind(shell_binary().string() + '\0', 0) != 0) continue;
      if (read_file(process.path() / "environ").find(marker) == std::string::npos) continue;
      // The process may have ended since the reads above.
      if (!process_alive(static_cast<pid_t>(std::stol(name)))) continue;
      shells.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return shells;
  }
  // The first of them, or 0.
  pid_t running_shell() const {
    const auto shells = running_shells();
    return shells.empty() ? 0 : shells.front();
  }

  EnvironmentChanges overrides_;
  std::unique_ptr<ProgramHome> home_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<StandInServices> services_;
  std::unique_ptr<Background> program_;
  TrayClient tray_;
  store::StoragePaths paths_;
};


}  // namespace vardel::e2e
