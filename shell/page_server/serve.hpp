#pragma once
// desktop-shell --serve, and the program's window where it is a browser's: the page
// server for the shared state, until it is ended (SIGINT, SIGTERM, Ctrl+C) or, for a
// window, until the window is closed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "shell/page/assets.hpp"

namespace vardel::shell {
class CommandService;
}  // namespace vardel::shell

namespace vardel::shell::page_server {

// The launch file's name in the runtime folder.
inline constexpr const char* kLaunchFile = "page-launch.html";

// A browser window on the page, which the run ends with.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Opens a window on the launch file; the error says why no browser could be started.
  virtual std::expected<void, std::string> open(const std::filesystem::path& launch_file) = 0;
  // Whether a browser process that open() started still runs.
  virtual bool browser_running() = 0;
  // No browser could be started: shows the user the address to open by hand, and
  // returns once they have seen it (called on a thread of its own).
  virtual void tell_address(const std::string& address) = 0;
};

struct ServeRequest {
  std::uint16_t port = 0;  // 0: the system picks one
  bool open_browser = false;
  std::optional<std::string> link;  // handed to the first page that opens
  // With a window, the run opens it at the start and ends once it is closed (see
  // closed_window.hpp); `open_browser` is then not needed.
  PageWindow* window = nullptr;
};

// Serves the commands' state, whose data root the caller has claimed. Prints
// "Vardel page: ADDRESS" on `out` once it listens; says what failed on `errors`.
// Returns the exit status.
int serve_page(CommandService& commands, std::span<const page::EmbeddedAsset> page, const ServeRequest& request,
               std::ostream& out, std::ostream& errors);

}  // namespace vardel::shell::page_server
