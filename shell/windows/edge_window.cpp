/*
 * Opens the page in an Edge app window and falls back to the default browser when Edge is missing
 * or does not start. Edge processes started here are kept in browsers_, under lock_, so that
 * browser_running can tell whether one still runs; the default browser leaves no entry there. When
 * neither opens, open returns an error, and tell_address can show the user an address instead.
 */
#include "shell/windows/edge_window.hpp"

#include <windows.h>

#include "platform/environment.hpp"
#include "platform/open_in_browser.hpp"
#include "platform/windows/app_paths.hpp"
#include "platform/windows/text.hpp"
#include "shell/page/app_info.hpp"
#include "shell/page_server/app_window.hpp"

namespace vardel::shell::windows {

namespace win = platform::windows;

namespace {

std::optional<std::filesystem::path> find_edge() {
  const page_server::BrowserPlaces places{win::registered_app_path(HKEY_CURRENT_USER, L"msedge.exe"),
                                          win::registered_app_path(HKEY_LOCAL_MACHINE, L"msedge.exe"),
                                          win::program_files_x86_folder(), win::program_files_folder()};
  for (const auto& candidate : page_server::browser_candidates(places)) {
    // With an error_code the check does not throw: a candidate that cannot be examined is passed
    // over like an absent one.
    std::error_code error;
    const std::filesystem::path path{win::widen(candidate)};
    if (std::filesystem::is_regular_file(path, error)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> EdgeWindow::open(const std::filesystem::path& launch_file) {
  // Stays empty when Edge is not found, so the final error mentions Edge only if a start was
  // tried.
  std::string edge_failure;
  if (const auto edge = find_edge()) {
    win::Request request;
    request.program = platform::path_as_utf8(*edge);
    request.arguments = page_server::app_window_arguments(page_server::file_url(platform::path_as_utf8(launch_file)),
                                                          platform::path_as_utf8(profile_folder_));
    auto started = win::start(request);
    if (started) {
      // The lock covers the list alone; the process is started before it is taken.
      std::lock_guard hold(lock_);
      browsers_.push_back(std::move(started->process));
      return {};
    }
    edge_failure = "failed to start " + platform::display_path(*edge) + ": " + started.error() + "; ";
  }
  if (auto opened = platform::open_in_browser(launch_file); !opened) {
    return std::unexpected(edge_failure + opened.error());
  }
  return {};
}

bool EdgeWindow::browser_running() {
  std::lock_guard hold(lock_);
  // A timeout of 0 polls without waiting. Any result but WAIT_TIMEOUT, an exit or a failed wait
  // alike, drops the entry, so asking also prunes the list.
  std::erase_if(browsers_, [](const win::Handle& process) { return WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT; });
  return !browsers_.empty();
}

void EdgeWindow::tell_address(const std::string& address) {
  const std::string text = "No browser could be started to show the Vardel window.\n\n"
                           "Open this address in a browser on this computer:\n\n" + address;
  // Returns only once the user closes the box, so the calling thread waits here.
  MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(page::kProductName).c_str(), MB_OK | MB_ICONWARNING);
}

}  // namespace vardel::shell::windows
