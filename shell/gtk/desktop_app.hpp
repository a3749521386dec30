#pragma once
// One window per data root. The first start registers `application_id` on the
// session bus and shows the window; a later start with the same id hands its
// link (or a plain "show yourself") to that window and ends. Without a session
// bus the start says so on standard error and runs as a plain window (a second one on
// the same data root is then refused by the claim below).
#include <functional>
#include <optional>
#include <string>

#include "shell/command_service.hpp"
#include "shell/session/linux/desktop_session.hpp"
#include "shell/gtk/main_window.hpp"

namespace vardel::shell::gtk {

struct StartRequest {
  std::string application_id;
  HostOptions window;
  // A vardel:// link to offer for import (valid UTF-8).
  std::optional<std::string> link;
  // Start without the window when a tray host can show the tray item instead.
  bool hidden = false;
  // The primary instance's session: the tray item follows it. May be null (no tray).
  session::DesktopSession* session = nullptr;
};

// Runs once in the instance that shows the window, after it registered and before the
// window opens; false ends the start with status 1 (it has said why).
using PrimaryClaim = std::function<bool()>;

// GTK must be initialised. The window's and the tray's command calls go to `commands`.
// Returns the process exit status.
int run_desktop_app(const StartRequest& request, const PrimaryClaim& claim, CommandService& commands);

}  // namespace vardel::shell::gtk
