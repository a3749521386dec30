// One window per data root, and vardel:// links handed to it: the real program in
// a virtual display, driven through WebKitWebDriver, on the session bus of the
// dbus-run-session that ctest starts this program under.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/shell_fixture.hpp"
#include "tests/e2e/x_windows.hpp"
#include "tests/support/files.hpp"

namespace vardel::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr ? address : "";
}

std::string base64url(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

std::string profile_link(const std::string& name) {
  const json profile{{"name", name},
                     {"brokerBaseUrl", "https://relay.example.net/route"},
                     {"clientToken", "link-token"},
                     {"targetAgentPeerLabel", ""}};
  return "vardel://profile?data=" + base64url(profile.dump());
}

// The desktop entry's StartupWMClass, which the window's class must match.
std::string startup_wm_class() {
  std::ifstream entry(fs::path{VARDEL_TEST_SOURCE_DIR} / "shell/gtk/app.vardel.desktop.desktop");
  for (std::string line; std::getline(entry, line);) {
    if (line.rfind("StartupWMClass=", 0) == 0) return line.substr(std::string{"StartupWMClass="}.size());
  }
  return {};
}

std::vector<ShownWindow> vardel_windows(const std::string& display) {
  std::vector<ShownWindow> found;
  for (const auto& window : shown_windows(display)) {
    if (window.title == "Vardel") found.push_back(window);
  }
  return found;
}

// A JS string literal for `text`.
std::string js_text(const std::string& text) { return json(text).dump(); }

class ShellInstanceTest : public ShellWindowTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(session_bus().empty()) << "run under dbus-run-session (ctest does)";
    ShellWindowTest::SetUp();
  }
  EnvironmentChanges extra_environment() const override { return {{"DBUS_SESSION_BUS_ADDRESS", session_bus()}}; }

  // desktop-shell started again on the same data root, display and bus, run to its end.
  Finished start_again(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), shell_binary().string());
    return run_to_end(arguments, program_environment(), {}, std::chrono::seconds{60});
  }

  bool import_dialog_shows(const std::string& text) const {
    return session_->wait_until("document.getElementById('profile-import-text')?.value === " + js_text(text), 150);
  }

  json profiles() const {
    const auto snapshot = session_->invoke("load_snapshot");
    return snapshot["ok"].get<bool>() ? snapshot["value"]["profiles"] : json();
  }
};

TEST_F(ShellInstanceTest, SecondStartWithALinkOpensTheImportDialogInTheFirstWindowAndEnds) {
  const auto link = profile_link("Linked relay");
  const auto second = start_again({link});
  EXPECT_EQ(second.exit_code, 0) << "the second start ends by itself\n" << second.err;

  ASSERT_TRUE(import_dialog_shows(link)) << session_->text("body");
  screenshot("link-in-import-dialog");
  EXPECT_EQ(profiles(), json::array()) << "nothing is saved before the user imports";
  EXPECT_EQ(vardel_windows(display_->name()).size(), 1u);

  session_->click(session_->button("[role=dialog]", "Import"));
  ASSERT_TRUE(session_->wait_until(
      "!document.querySelector('[role=dialog]') && "
      "document.querySelector('[data-testid=selected-profile-name]')?.textContent === 'Linked relay'"))
      << session_->text("body");
  const auto saved = profiles();
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["brokerBaseUrl"], "https://relay.example.net/route");
}

TEST_F(ShellInstanceTest, PlainSecondStartLeavesOneWindow) {
  const auto second = start_again({});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  const auto third = start_again({});
  EXPECT_EQ(third.exit_code, 0) << third.err;

  const auto windows = vardel_windows(display_->name());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].klass, startup_wm_class()) << "the desktop entry's StartupWMClass names the window's class";
  EXPECT_FALSE(windows[0].klass.empty());
  EXPECT_EQ(session_->invoke("load_snapshot")["ok"], true) << "the first window still serves its page";
}

TEST_F(ShellInstanceTest, ALinkWaitsWhileAnEditorHoldsUnsavedInput) {
  const auto& s = *session_;
  s.click(s.button("section[aria-label='Profiles']", "Add"));
  ASSERT_TRUE(s.wait_until("document.querySelector('#profile-name')"));
  s.send_keys(s.find("#profile-name"), "Typed, not saved");

  const auto link = profile_link("Waiting relay");
  EXPECT_EQ(start_again({link}).exit_code, 0);
  // The link arrived (the window answers it) yet the editor keeps its text.
  s.execute_async("setTimeout(arguments[0], 1000);");
  EXPECT_EQ(s.execute("return document.querySelector('#profile-name')?.value;"), "Typed, not saved");
  EXPECT_EQ(s.execute("return document.getElementById('profile-import-text');"), nullptr);

  s.click(s.button("[role=dialog]", "Cancel"));
  EXPECT_TRUE(import_dialog_shows(link)) << s.text("body");
  EXPECT_EQ(profiles(), json::array());
}

TEST_F(ShellInstanceTest, ALinkThatIsNotAProfileShowsTheUsualImportError) {
  const std::string other = "vardel://settings?tab=shares";
  EXPECT_EQ(start_again({other}).exit_code, 0);
  ASSERT_TRUE(session_->wait_until("document.querySelector('[data-testid=attention-text]')?.textContent"));
  const auto shown = session_->text("[data-testid=attention-text]");
  EXPECT_EQ(session_->execute("return document.querySelector('[role=dialog]');"), nullptr);
  EXPECT_EQ(profiles(), json::array());

  // The same text pasted into the import dialog gives the same message.
  session_->execute("document.querySelector('[data-testid=attention-banner] [aria-label=Dismiss]')?.click();");
  ASSERT_TRUE(session_->wait_until("!document.querySelector('[data-testid=attention-text]')?.textContent"));
  session_->click(session_->button("section[aria-label='Profiles']", "Import"));
  ASSERT_TRUE(session_->wait_until("document.getElementById('profile-import-text')"));
  session_->send_keys(session_->find("#profile-import-text"), other);
  session_->click(session_->button("[role=dialog]", "Import"));
  ASSERT_TRUE(session_->wait_until("document.querySelector('[data-testid=attention-text]')?.textContent"));
  EXPECT_EQ(session_->text("[data-testid=attention-text]"), shown);
}

// --stdio hands nothing to the window; beside it on the same data root it would take
// the window's sidecars for leftovers, so it is refused, naming the data root.
TEST_F(ShellInstanceTest, StdioIsNeverAnInstanceOfTheWindow) {
  const auto served = run_to_end({shell_binary().string(), "--stdio"}, program_environment(),
                                 R"({"id": 1, "cmd": "load_snapshot", "args": {}})" "\n", std::chrono::seconds{60});
  EXPECT_EQ(served.exit_code, 1);
  EXPECT_EQ(served.out, "");
  const std::string data_root = (root_->path() / "data" / "app.vardel.desktop").string();
  EXPECT_EQ(served.err.rfind("desktop-shell: another desktop-shell is already running on the data root " + data_root + ";", 0), 0u)
      << served.err;
  EXPECT_EQ(vardel_windows(display_->name()).size(), 1u);
  EXPECT_EQ(session_->invoke("load_snapshot")["ok"], true) << "the window still serves its page";
}

// A portable copy keeps its data beside itself, so it is an instance of its own.
TEST_F(ShellInstanceTest, APortableCopyIsAnInstanceOfItsOwn) {
  const fs::path copy = root_->path() / "portable-copy";
  fs::create_directories(copy);
  fs::copy_file(shell_binary(), copy / "desktop-shell");
  std::ofstream(copy / "vardel-portable") << "";
  Background portable({(copy / "desktop-shell").string()}, program_environment(),
                      (root_->path() / "portable.log").string());
  bool two = false;
  for (int i = 0; i < 300 && !two; ++i) {
    two = vardel_windows(display_->name()).size() == 2;
    if (!two) std::this_thread::sleep_for(std::chrono::milliseconds{100});
  }
  EXPECT_TRUE(two) << "the portable copy opened its own window";
  EXPECT_TRUE(portable.running()) << "and keeps running";
  EXPECT_TRUE(fs::is_directory(copy / "portable-data" / "config"));
}

// Without a session bus (a bare display, root without a session) the program still
// opens its window, and says why a later start will not find it.
TEST(ShellWithoutSessionBus, RunsAsAPlainWindowAndSaysItCouldNotRegister) {
  ProgramHome root("no-session-bus");
  VirtualDisplay display(root.path());
  auto changes = root.environment();
  changes["DISPLAY"] = display.name();
  const auto log = root.path() / "shell.log";
  Background shell({shell_binary().string()}, environment_with(changes), log.string());
  bool shown = false;
  for (int i = 0; i < 300 && !shown; ++i) {
    shown = vardel_windows(display.name()).size() == 1;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds{100});
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(shell.running());
  const std::string text = vardel::test_support::read_file(log);
  EXPECT_NE(text.find("desktop-shell: could not register app.vardel.desktop."), std::string::npos) << text;
  EXPECT_NE(text.find("on the session bus"), std::string::npos) << text;

  // A second start on the same data root cannot reach the first: it is refused, on
  // standard error and in a dialog of its own, instead of opening a second window.
  const auto second_log = root.path() / "second.log";
  Background second({shell_binary().string()}, environment_with(changes), second_log.string());
  const std::string refusal = "desktop-shell: another desktop-shell is already running on the data root " +
                              (root.path() / "data" / "app.vardel.desktop").string() + ";";
  bool refused = false;
  for (int i = 0; i < 300 && !refused; ++i) {
    refused = vardel::test_support::read_file(second_log).find(refusal) != std::string::npos &&
              vardel_windows(display.name()).size() == 2;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds{100});
  }
  EXPECT_TRUE(refused) << vardel::test_support::read_file(second_log);
  EXPECT_TRUE(second.running()) << "the refusal waits in its dialog";
  EXPECT_TRUE(shell.running());
}

// WebKitWebDriver starts the program with a link: the dialog opens once the page is up.
class FirstStartWithALinkTest : public ShellInstanceTest {
 protected:
  std::vector<std::string> program_arguments() const override { return {"--automation", profile_link("First")}; }
};

TEST_F(FirstStartWithALinkTest, OpensTheImportDialogOnceThePageIsUp) {
  EXPECT_TRUE(import_dialog_shows(profile_link("First"))) << session_->text("body");
  EXPECT_EQ(profiles(), json::array());
}

}  // namespace
}  // namespace vardel::e2e
