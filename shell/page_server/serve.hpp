#pragma once
// desktop-shell --serve: the page server for the shared state, until SIGINT or SIGTERM.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "shell/host/assets.hpp"

namespace vardel::shell {
struct AppState;
class WorkerPool;
}  // namespace vardel::shell

namespace vardel::shell::page_server {

// The launch file's name in the runtime folder.
inline constexpr const char* kLaunchFile = "page-launch.html";

struct ServeRequest {
  std::uint16_t port = 0;  // 0: the system picks one
  bool open_browser = false;
  std::optional<std::string> link;  // handed to the first page that opens
};

// Serves on the state, whose data root the caller has claimed. Prints
// "Vardel page: ADDRESS" on `out` once it listens; says what failed on `errors`.
// Returns the exit status.
int serve_page(AppState& state, std::span<const host::EmbeddedAsset> page, WorkerPool& workers,
               const ServeRequest& request, std::ostream& out, std::ostream& errors);

}  // namespace vardel::shell::page_server
