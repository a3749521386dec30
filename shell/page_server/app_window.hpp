#pragma once
// The program's window as a browser's app window (Microsoft Edge's --app mode: no tabs,
// no address bar): where to look for the browser and what to start it with.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::shell::page_server {

inline constexpr std::string_view kAppWindowSize = "1120,760";

// "file:///C:/Users/A%20B/page-launch.html" for a Windows path (a UNC path becomes
// file://server/share/...), "file:///tmp/x.html" for a POSIX one: '\' turns into '/', and
// every byte but letters, digits, "-._~/:" is percent-encoded (UTF-8 as it is).
std::string file_url(std::string_view path);

// The browser's arguments: the app window on the launch file, a profile folder of our
// own (so that the window is a browser process of its own, which the program can wait
// for), the window's size, and no first-run, default-browser or sync screens.
std::vector<std::string> app_window_arguments(std::string_view launch_file_url, std::string_view profile_folder);

// Where the browser may be, in the order to try: the per-user App Paths registration,
// the machine's, then the Program Files folders (x86 first, where Edge installs). A
// registration's value may be quoted; empty inputs are skipped.
struct BrowserPlaces {
  std::optional<std::string> user_registration;
  std::optional<std::string> machine_registration;
  std::optional<std::string> program_files_x86;
  std::optional<std::string> program_files;
};
std::vector<std::string> browser_candidates(const BrowserPlaces& places);

}  // namespace vardel::shell::page_server
