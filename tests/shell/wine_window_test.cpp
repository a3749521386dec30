// desktop-shell.exe's window under Wine, driven from Linux: started without arguments it
// serves the page and shows it in Microsoft Edge's app mode (played by a stand-in
// msedge.exe registered under App Paths in the test prefix), hands a later start's link
// over through its pipe, and ends once the window is gone; with no browser at all, one
// message box names the address to open by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/webdriver.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/shell/wine_session.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEdgeAppPath = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// The test prefix opens no .html file; a test makes the stand-in its browser for a while.
constexpr const char* kHtmlClass = "HKCR\\.html";
constexpr const char* kBrowserClass = "HKCR\\VardelTestBrowser";

// The stand-in's runs, one JSON object per line, as far as they are written.
std::vector<json> edge_runs(const fs::path& record) {
  std::vector<json> runs;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) runs.push_back(json::parse(line));
  }
  return runs;
}

// The secret in a text: an address's "token=SECRET" (up to the next quote or '&'), or a
// launch page's form field name="token" value="SECRET".
std::string secret_in(const std::string& text) {
  for (const std::string_view mark : {"token=", "name=\"token\" value=\""}) {
    const auto at = text.find(mark);
    if (at == std::string::npos) continue;
    const auto start = at + mark.size();
    return text.substr(start, text.find_first_of("\"&;\r\n ", start) - start);
  }
  return {};
}

bool has_argument(const json& arguments, const std::string& wanted) {
  return std::ranges::any_of(arguments, [&](const json& argument) { return argument.get<std::string>() == wanted; });
}

class WineWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_.skip_reason().empty()) GTEST_SKIP() << wine_.skip_reason();
    app_ = root_.path() / "Vardel";
    place("shell/desktop-shell.exe", app_ / "desktop-shell.exe");
    // The portable layout: everything the run writes stays in the test's folder.
    test_support::write_file(app_ / "vardel-portable", "");
  }

  void TearDown() override {
    if (registered_edge_) wine_.run("reg", {"delete", kEdgeAppPath, "/f"});
    if (registered_browser_) {
      wine_.run("reg", {"delete", kHtmlClass, "/f"});
      wine_.run("reg", {"delete", kBrowserClass, "/f"});
    }
    kill_processes_mentioning(windows_path(root_.path()));
    kill_processes_mentioning(root_.path().string());
  }

  void place(const std::string& built, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code error;
    fs::create_hard_link(wine_.windows_program(built), to, error);
    if (error) fs::copy_file(wine_.windows_program(built), to);
  }

  // The stand-in Edge, registered for the current user as Windows installs Edge.
  fs::path register_edge() {
    const fs::path edge = app_ / "Edge" / "msedge.exe";
    place("tests/fixtures/edge_stand_in/msedge.exe", edge);
    registered_edge_ = true;
    const auto added = wine_.run("reg", {"add", kEdgeAppPath, "/ve", "/d", windows_path(edge), "/f"});
    EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
    return edge.parent_path() / "msedge-runs.jsonl";
  }

  // The stand-in as the program that opens .html files, where the prefix has none.
  fs::path register_default_browser() {
    const fs::path browser = app_ / "Browser" / "msedge.exe";
    place("tests/fixtures/edge_stand_in/msedge.exe", browser);
    if (wine_.run("reg", {"query", kHtmlClass}).exit_code == 0) return {};
    registered_browser_ = true;
    const auto added = wine_.run("reg", {"add", kHtmlClass, "/ve", "/d", "VardelTestBrowser", "/f"});
    const auto command = wine_.run("reg", {"add", std::string{kBrowserClass} + "\\shell\\open\\command", "/ve", "/d",
                                           "\"" + windows_path(browser) + "\" \"%1\"", "/f"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(command.exit_code, 0) << command.err;
    return browser.parent_path() / "msedge-runs.jsonl";
  }

  fs::path launch_file() const { return app_ / "portable-data" / "runtime" / "page-launch.html"; }

  WineSession wine_;
  test_support::TempDir root_;
  fs::path app_;
  bool registered_edge_ = false;
  bool registered_browser_ = false;
};

TEST_F(WineWindow, WithoutArgumentsEdgeShowsThePageAsAnAppWindowAndTheProgramEndsOnceTheWindowIsGone) {
  if (!fs::exists(wine_.windows_program("tests/fixtures/edge_stand_in/msedge.exe"))) {
    GTEST_SKIP() << "no cross-built msedge.exe stand-in";
  }
  const fs::path record = register_edge();
  WineProcess shell(wine_.command((app_ / "desktop-shell.exe").string(), {}), wine_.environment(),
                    root_.path() / "shell");
  ASSERT_TRUE(test_support::eventually([&] { return edge_runs(record).size() == 1; }, 90s))
      << "Edge was not started\n" << shell.err();
  const json first = edge_runs(record).front();
  const json& arguments = first["arguments"];

  // The app window on the launch file, a profile of our own, the window's size.
  const std::string app = arguments[0].get<std::string>();
  EXPECT_TRUE(app.starts_with("--app=file:///Z:/")) << app;
  EXPECT_TRUE(app.ends_with("/portable-data/runtime/page-launch.html")) << app;
  EXPECT_TRUE(has_argument(arguments, "--user-data-dir=" + windows_path(app_ / "portable-data" / "edge-window")))
      << arguments.dump();
  EXPECT_TRUE(has_argument(arguments, "--window-size=1120,760")) << arguments.dump();
  EXPECT_TRUE(has_argument(arguments, "--no-first-run")) << arguments.dump();

  // The secret is in the launch file, which only its owner may read, and on no command line.
  ASSERT_TRUE(first["launchFile"].is_string()) << "the stand-in could not read the launch file";
  const std::string secret = secret_in(first["launchFile"].get<std::string>());
  ASSERT_GE(secret.size(), 32u) << first["launchFile"];
  for (const auto& argument : arguments) EXPECT_EQ(argument.get<std::string>().find(secret), std::string::npos);
  EXPECT_TRUE(processes_mentioning(secret).empty()) << "a command line holds the secret";
  // The descriptor the file is created with is tested on its own (OwnerOnlySecurity);
  // Wine keeps none on files and shows entries made up from the Unix mode instead.
  std::cout << "[wine] the launch file's descriptor as Wine shows it: " << first.value("launchFileAces", -1)
            << " entries, owner only: " << first.value("launchFileOwnerOnly", false) << std::endl;

  // A later start hands its link over through the pipe and ends; no page is open, so the
  // window opens once more.
  const auto second = wine_.run((app_ / "desktop-shell.exe").string(), {"vardel://profile?data=e30"}, 90s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(test_support::eventually([&] { return edge_runs(record).size() == 2; }, 30s));

  // No page ever connects: once the stand-ins have ended, the program ends too.
  ASSERT_TRUE(test_support::eventually([&] { return processes_mentioning("msedge.exe").empty(); }, 60s));
  EXPECT_EQ(shell.wait_exit(20s), 0) << "desktop-shell.exe did not end within 20 s of its window\n" << shell.err();
  EXPECT_FALSE(fs::exists(launch_file()));
}

TEST_F(WineWindow, WithoutEdgeTheDefaultBrowserOpensTheLaunchFile) {
  if (!fs::exists(wine_.windows_program("tests/fixtures/edge_stand_in/msedge.exe"))) {
    GTEST_SKIP() << "no cross-built msedge.exe stand-in";
  }
  const fs::path record = register_default_browser();
  if (record.empty()) GTEST_SKIP() << "the Wine prefix already has a program for .html files";
  {
    // Opening a file starts Wine's desktop process, which ends with its display.
    e2e::VirtualDisplay display(root_.path());
    WineProcess shell(wine_.command((app_ / "desktop-shell.exe").string(), {}),
                      wine_.environment({{"DISPLAY", display.name()}}), root_.path() / "shell");
    ASSERT_TRUE(test_support::eventually([&] { return edge_runs(record).size() == 1; }, 90s))
        << "no browser was started\n" << shell.err();
    const json run = edge_runs(record).front();
    EXPECT_EQ(run["arguments"], json::array({windows_path(launch_file())}));
    ASSERT_TRUE(run["launchFile"].is_string());
    EXPECT_GE(secret_in(run["launchFile"].get<std::string>()).size(), 32u);
    // No page connects and there is no Edge to wait for: the program ends by itself.
    EXPECT_EQ(shell.wait_exit(60s), 0) << shell.err();
    EXPECT_FALSE(fs::exists(launch_file()));
  }
  test_support::eventually([] { return processes_mentioning("explorer.exe /desktop").empty(); }, 10s);
}

TEST_F(WineWindow, WithoutAnyBrowserOneMessageBoxNamesTheAddressToOpenByHand) {
  const auto probe = wine_.windows_program("tests/fixtures/message_box_probe/message-box-probe.exe");
  if (!fs::exists(probe)) GTEST_SKIP() << "no cross-built message-box-probe.exe";
  {
    e2e::VirtualDisplay display(root_.path());
    const Environment on_display = wine_.environment({{"DISPLAY", display.name()}});
    WineProcess shell(wine_.command((app_ / "desktop-shell.exe").string(), {}), on_display, root_.path() / "shell");
    WineProcess reader(wine_.command(probe.string(), {"desktop-shell.exe", "90"}), on_display,
                       root_.path() / "probe");
    ASSERT_EQ(reader.wait_exit(120s), 0) << "no message box appeared\n" << shell.err();
    const json box = json::parse(reader.out().substr(0, reader.out().find('\n')));
    EXPECT_EQ(box["boxes"], 1);
    EXPECT_EQ(box["title"], "Vardel");
    const std::string text = box["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with("No browser could be started to show the Vardel window.")) << text;
    const auto address = text.substr(text.find("http://127.0.0.1:"));
    ASSERT_FALSE(secret_in(address).empty()) << text;
    // The probe pressed OK: the address still serves the page for a while.
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", address}).body, "200");
    EXPECT_EQ(shell.wait_exit(60s), 0) << shell.err();
    EXPECT_FALSE(fs::exists(launch_file()));
  }
  // Wine's desktop process for the display ends with the display.
  test_support::eventually([] { return processes_mentioning("explorer.exe /desktop").empty(); }, 10s);
}

}  // namespace
}  // namespace vardel::shell::testing
