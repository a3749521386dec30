// The page server as the program's window: the browser's app window (where to find the
// browser, what it is started with) and when the window counts as closed.
#include <gtest/gtest.h>

#include "shell/page_server/app_window.hpp"
#include "shell/page_server/closed_window.hpp"

namespace vardel::shell::page_server {
namespace {

using namespace std::chrono_literals;

TEST(FileUrl, PathsOfEitherSystemBecomeFileAddresses) {
  const struct {
    std::string path;
    std::string url;
  } cases[] = {
      {"C:\\Users\\Ann\\AppData\\Local\\app.vardel.desktop\\runtime\\page-launch.html",
       "file:///C:/Users/Ann/AppData/Local/app.vardel.desktop/runtime/page-launch.html"},
      {"C:\\Users\\A B\\x#1%?.html", "file:///C:/Users/A%20B/x%231%25%3F.html"},
      {"D:\\Vardel\\portable-data\\runtime\\page-launch.html", "file:///D:/Vardel/portable-data/runtime/page-launch.html"},
      {"\\\\server\\share\\Vardel\\page-launch.html", "file://server/share/Vardel/page-launch.html"},
      {"C:\\Users\\J\xc3\xb6rg\\l.html", "file:///C:/Users/J%C3%B6rg/l.html"},
      {"/tmp/vardel/runtime/page-launch.html", "file:///tmp/vardel/runtime/page-launch.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url(c.path), c.url) << c.path;
}

TEST(AppWindowArguments, AnAppWindowOnTheLaunchFileWithAProfileOfItsOwn) {
  EXPECT_EQ(app_window_arguments("file:///C:/r/page-launch.html", "C:\\Users\\A B\\edge-window"),
            (std::vector<std::string>{"--app=file:///C:/r/page-launch.html", "--user-data-dir=C:\\Users\\A B\\edge-window",
                                      "--window-size=1120,760", "--no-first-run", "--no-default-browser-check",
                                      "--disable-sync"}));
}

TEST(BrowserCandidates, TheUsersRegistrationFirstThenTheMachinesThenProgramFiles) {
  const struct {
    std::string label;
    BrowserPlaces places;
    std::vector<std::string> candidates;
  } cases[] = {
      {"all of them",
       {"C:\\Users\\A\\Edge\\msedge.exe", "\"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe\"",
        "C:\\Program Files (x86)", "C:\\Program Files\\"},
       {"C:\\Users\\A\\Edge\\msedge.exe", "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"}},
      {"no registration", {std::nullopt, "", std::nullopt, "C:\\Program Files"},
       {"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"}},
      {"an empty quoted registration is skipped", {"\"\"", std::nullopt, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_candidates(c.places), c.candidates) << c.label;
}

TEST(ClosedWindowClock, ClosedOnceNothingHeldItOpenForTheWholeGrace) {
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  ClosedWindowClock clock;
  // The browser runs: never closed, however long.
  EXPECT_FALSE(clock.closed(start, false, true));
  EXPECT_FALSE(clock.closed(start + 1h, false, true));
  // The browser has gone (it handed the window to a running one): the page then connects
  // within the grace, and the count starts over.
  EXPECT_FALSE(clock.closed(start + 1h + 1s, false, false));
  EXPECT_FALSE(clock.closed(start + 1h + 10s, true, false));
  EXPECT_FALSE(clock.closed(start + 1h + 20s, true, false));
  // The page closes: closed 15 s later, not sooner.
  EXPECT_FALSE(clock.closed(start + 2h, false, false));
  EXPECT_FALSE(clock.closed(start + 2h + 14s, false, false));
  EXPECT_TRUE(clock.closed(start + 2h + 15s, false, false));
}

}  // namespace
}  // namespace vardel::shell::page_server
