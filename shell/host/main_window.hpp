#pragma once
// The one window: the web view showing the embedded page.
#include <span>

#include "shell/host/assets.hpp"
#include "shell/host/bridge.hpp"

namespace vardel::shell::host {

struct HostOptions {
  std::span<const EmbeddedAsset> page;
  // Lets WebKitWebDriver drive the window; off unless asked for.
  bool automation = false;
};

// Opens the window, loads the page and runs GTK's main loop until the window
// closes. GTK must be initialised. Returns the process exit status.
int run_main_window(const HostOptions& options, CommandRunner runner);

// Shows a modal error dialog (GTK must be initialised).
void show_fatal_error_dialog(const std::string& message);

}  // namespace vardel::shell::host
