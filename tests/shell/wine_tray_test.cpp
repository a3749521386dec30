// The notification-area icon and the login commands of platform/windows under Wine,
// driven from Linux through tray-probe.exe: Wine's explorer.exe shows the icon in its
// own tray window on the test's virtual display (there is no XEmbed tray there), and
// xdotool clicks it and picks from its menu as a user would; the Run and RunOnce
// values are read back with `reg query`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/webdriver.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/shell/wine_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunOnceKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// The probe's events, one JSON object per line, as far as they are written.
std::vector<json> events_of(const WineProcess& probe) {
  std::vector<json> events;
  std::istringstream lines(probe.out());
  for (std::string line; std::getline(lines, line);) {
    try {
      events.push_back(json::parse(line));
    } catch (const json::exception&) {
      // a line still being written
    }
  }
  return events;
}

std::size_t count_of(const WineProcess& probe, const json& wanted) {
  const auto events = events_of(probe);
  return static_cast<std::size_t>(std::ranges::count_if(events, [&](const json& event) {
    for (const auto& [key, value] : wanted.items()) {
      if (!event.contains(key) || event[key] != value) return false;
    }
    return true;
  }));
}

class WineTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_.skip_reason().empty()) GTEST_SKIP() << wine_.skip_reason();
    const fs::path built = wine_.windows_program("tests/fixtures/tray_probe/tray-probe.exe");
    if (!fs::exists(built)) GTEST_SKIP() << "no cross-built tray-probe.exe";
    if (!fs::exists(kXdotool)) GTEST_SKIP() << "xdotool is not installed";
    probe_ = root_.path() / "Vardel" / "tray-probe.exe";
    fs::create_directories(probe_.parent_path());
    fs::copy_file(built, probe_);
  }

  void TearDown() override {
    for (const auto& [key, name] : written_) delete_registry_value(wine_, key, name);
    kill_processes_mentioning(windows_path(root_.path()));
    kill_processes_mentioning(root_.path().string());
    // Wine's desktop process for the display ends with the display; the next test's
    // programs then find none of it.
    if (display_) {
      display_.reset();
      test_support::eventually([] { return processes_mentioning("explorer.exe /desktop").empty(); }, 30s);
    }
  }

  // xdotool on the display; its output, trimmed.
  std::string xdotool(const std::vector<std::string>& arguments, int* exit_code = nullptr) const {
    std::vector<std::string> argv{kXdotool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_output(argv, {{"DISPLAY", display_->name()}}, exit_code);
  }

  std::set<std::string> visible_windows(const std::string& class_pattern) const {
    std::istringstream ids(xdotool({"search", "--onlyvisible", "--classname", class_pattern}));
    std::set<std::string> found;
    for (std::string id; ids >> id;) found.insert(id);
    return found;
  }

  std::string geometry_of(const std::string& window) const {
    const std::string text = xdotool({"getwindowgeometry", window});
    const auto at = text.find("Geometry: ");
    return at == std::string::npos ? std::string() : text.substr(at + 10);
  }

  // The probe on a display of its own, once it reports its icon added. Nothing, with
  // the reason in `no_tray_`, when the prefix's shell refuses the icon: Wine's desktop
  // process serves the display of the Wine program that started it first, and while
  // one that another test started on its own display lives on, no tray shows here.
  std::unique_ptr<WineProcess> start_probe(const std::vector<std::string>& arguments) {
    display_ = std::make_unique<e2e::VirtualDisplay>(root_.path());
    auto probe = std::make_unique<WineProcess>(wine_.command(probe_.string(), arguments),
                                               wine_.environment({{"DISPLAY", display_->name()}}),
                                               root_.path() / "probe");
    const bool answered = test_support::eventually(
        [&] { return count_of(*probe, {{"event", "added"}}) == 1 || count_of(*probe, {{"event", "failed"}}) > 0; },
        120s);
    EXPECT_TRUE(answered) << probe->out() << probe->err();
    if (answered && count_of(*probe, {{"event", "added"}}) == 0) {
      no_tray_ = "Wine's shell refused the icon on this test's display (" + probe->out() +
                 "): its desktop process serves another display";
      return nullptr;
    }
    return probe;
  }
  std::string no_tray_;

  // Explorer's tray window, once it shows.
  std::string tray_window() const {
    std::string window;
    test_support::eventually(
        [&] {
          std::istringstream ids(xdotool({"search", "--onlyvisible", "--name", "^Wine System Tray$"}));
          ids >> window;
          return !window.empty();
        },
        60s);
    return window;
  }

  // Right-clicks the icon (the tray's first place) and answers the popup menu's window.
  std::string open_menu(const std::string& tray) const {
    const auto before = visible_windows("^tray-probe\\.exe$");
    xdotool({"mousemove", "--window", tray, "10", "10", "click", "3"});
    std::string menu;
    test_support::eventually(
        [&] {
          for (const auto& window : visible_windows("^tray-probe\\.exe$")) {
            if (!before.contains(window)) menu = window;
          }
          return !menu.empty();
        },
        60s);
    return menu;
  }

  bool menu_closed(const std::string& menu) const {
    return test_support::eventually([&] { return !visible_windows("^tray-probe\\.exe$").contains(menu); }, 60s);
  }

  void quit_from_menu(WineProcess& probe, const std::string& tray) {
    const std::string menu = open_menu(tray);
    ASSERT_FALSE(menu.empty()) << "no popup menu showed";
    xdotool({"key", "Up", "Return"});  // the last item
    EXPECT_TRUE(test_support::eventually([&] { return count_of(probe, {{"event", "chosen"}, {"id", 9}}) == 1; }, 60s))
        << probe.out();
    EXPECT_EQ(probe.wait_exit(60s), 0) << probe.out() << probe.err();
    EXPECT_EQ(count_of(probe, {{"event", "removed"}}), 1u) << probe.out();
  }

  // A further run of the probe on the display, to its end; its first line.
  json run_on_display(const std::string& step) {
    WineProcess run(wine_.command(probe_.string(), {step}), wine_.environment({{"DISPLAY", display_->name()}}),
                    root_.path() / step);
    EXPECT_EQ(run.wait_exit(120s), 0) << run.out() << run.err();
    const std::string out = run.out();
    return json::parse(out.substr(0, out.find('\n')));
  }

  bool tray_shows() const {
    return !xdotool({"search", "--onlyvisible", "--name", "^Wine System Tray$"}).empty();
  }

  json login(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"login"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const WineRun run = wine_.run(probe_.string(), all);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return json::parse(run.out.substr(0, run.out.find('\n')));
  }

  WineSession wine_;
  test_support::TempDir root_;
  fs::path probe_;
  std::unique_ptr<e2e::VirtualDisplay> display_;
  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(WineTray, TheIconTakesALeftClickAndItsMenuHandsBackTheChosenItems) {
  auto probe = start_probe({"tray"});
  if (!probe) GTEST_SKIP() << no_tray_;
  const std::string tray = tray_window();
  ASSERT_FALSE(tray.empty()) << "explorer.exe showed no tray window";

  xdotool({"mousemove", "--window", tray, "10", "10", "click", "1"});
  EXPECT_TRUE(test_support::eventually([&] { return count_of(*probe, {{"event", "activated"}}) == 1; }, 60s))
      << probe->out();

  // Down from no selection: "Show Vardel", then over the separator to "Connect Home".
  std::string menu = open_menu(tray);
  ASSERT_FALSE(menu.empty()) << "no popup menu showed after a right click\n" << probe->out();
  std::cout << "[wine] the popup menu: " << geometry_of(menu) << std::endl;
  xdotool({"key", "Down", "Down", "Return"});
  ASSERT_TRUE(test_support::eventually([&] { return count_of(*probe, {{"event", "chosen"}, {"id", 2}}) == 1; }, 60s))
      << probe->out();
  EXPECT_TRUE(test_support::eventually([&] { return count_of(*probe, {{"event", "look"}, {"ok", true}}) == 1; }, 30s))
      << probe->out();
  ASSERT_TRUE(menu_closed(menu));

  // The menu opens again at once, and Quit removes the icon.
  quit_from_menu(*probe, tray);
  EXPECT_EQ(count_of(*probe, {{"event", "chosen"}}), 2u) << probe->out();
}

TEST_F(WineTray, ABalloonShowsFromTheIcon) {
  auto probe = start_probe({"tray", "Vardel", "The connection to Home ended."});
  if (!probe) GTEST_SKIP() << no_tray_;
  ASSERT_TRUE(
      test_support::eventually([&] { return count_of(*probe, {{"event", "balloon"}, {"ok", true}}) == 1; }, 30s))
      << probe->out();
  const std::string tray = tray_window();
  ASSERT_FALSE(tray.empty());

  // Explorer shows the balloon as a window of its own beside the tray, with the title
  // and text but without the icon, and takes it down after its time (at least 10 s);
  // a click on it reaches no one.
  std::string balloon;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        for (const auto& window : visible_windows("^explorer\\.exe$")) {
          if (window != tray && geometry_of(window) != "1x1") balloon = window;
        }
        return !balloon.empty();
      },
      60s))
      << "no balloon showed";
  std::cout << "[wine] the balloon: " << geometry_of(balloon) << std::endl;
  xdotool({"mousemove", "--window", balloon, "20", "20", "click", "1"});
  const auto clicked = std::chrono::steady_clock::now();
  EXPECT_TRUE(test_support::eventually([&] { return !visible_windows("^explorer\\.exe$").contains(balloon); }, 60s));
  std::cout << "[wine] the balloon went "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked).count()
            << " ms after the click" << std::endl;
  std::cout << "[wine] a click on the balloon reached the program: "
            << (count_of(*probe, {{"event", "balloon-clicked"}}) > 0 ? "yes" : "no") << std::endl;

  quit_from_menu(*probe, tray);
}

// Wine's Explorer does not announce itself when it starts again, so the test plays a
// new Explorer: the icon is dropped from the tray, and "TaskbarCreated" is broadcast.
TEST_F(WineTray, TheIconIsAddedAgainWhenANewTaskbarIsAnnounced) {
  auto probe = start_probe({"tray"});
  if (!probe) GTEST_SKIP() << no_tray_;
  const std::string tray = tray_window();
  ASSERT_FALSE(tray.empty());

  EXPECT_EQ(run_on_display("forget-icon"), json({{"deleted", true}}));
  ASSERT_TRUE(test_support::eventually([&] { return !tray_shows(); }, 60s)) << "the tray still shows an icon";
  EXPECT_EQ(run_on_display("announce-taskbar"), json({{"sent", true}}));
  ASSERT_TRUE(test_support::eventually([&] { return tray_shows(); }, 60s)) << "the icon was not added again";

  // The icon added again answers as before.
  xdotool({"mousemove", "--window", tray_window(), "10", "10", "click", "1"});
  EXPECT_TRUE(test_support::eventually([&] { return count_of(*probe, {{"event", "activated"}}) == 1; }, 60s))
      << probe->out();
  quit_from_menu(*probe, tray_window());
}

TEST_F(WineTray, TheLoginCommandsAreRunAndRunOnceValuesWithTheQuotedProgram) {
  const std::string program = windows_path(root_.path() / "Vardel Portable" / "desktop-shell.exe");
  struct Case {
    std::string which;
    std::string key;
    std::string name;
    std::string data;
  } cases[] = {
      {"start", kRunKey, "Vardel", "\"" + program + "\" --hidden"},
      {"repair", kRunOnceKey, "!Vardel proxy repair", "\"" + program + "\" --repair-proxy"},
  };
  for (const auto& c : cases) {
    written_.emplace_back(c.key, c.name);
    EXPECT_EQ(login({"write", c.which, program}), json({{"data", c.data}}));
    EXPECT_EQ(registry_values(wine_, c.key)[c.name], (RegistryValue{"REG_SZ", c.data})) << c.which;
    EXPECT_EQ(login({"read", c.which}), json({{"data", c.data}}));
  }
  for (const auto& c : cases) {
    EXPECT_EQ(login({"remove", c.which}), json({{"data", nullptr}}));
    EXPECT_FALSE(registry_values(wine_, c.key).contains(c.name)) << c.which;
    EXPECT_EQ(login({"read", c.which}), json({{"data", nullptr}}));
    EXPECT_EQ(login({"remove", c.which}), json({{"data", nullptr}})) << "removing what is gone is no error";
  }
}

}  // namespace
}  // namespace vardel::shell::testing
