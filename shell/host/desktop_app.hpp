#pragma once
// One window per data root. The first start registers `application_id` on the
// session bus and shows the window; a later start with the same id hands its
// link (or a plain "show yourself") to that window and ends. Without a session
// bus the start says so on standard error and runs as a plain window.
#include <optional>
#include <string>

#include "shell/host/bridge.hpp"
#include "shell/host/main_window.hpp"

namespace vardel::shell::host {

struct StartRequest {
  std::string application_id;
  HostOptions window;
  // A vardel:// link to offer for import (valid UTF-8).
  std::optional<std::string> link;
};

// GTK must be initialised. The window's command calls run on `workers`.
// Returns the process exit status.
int run_desktop_app(const StartRequest& request, CommandRunner runner, WorkerPool& workers);

}  // namespace vardel::shell::host
