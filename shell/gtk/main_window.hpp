#pragma once
// The one window: the web view showing the embedded page.
#include <functional>
#include <span>

#include "shell/page/assets.hpp"
#include "shell/gtk/bridge.hpp"

namespace vardel::shell::gtk {

struct HostOptions {
  std::span<const page::EmbeddedAsset> page;
  // Lets WebKitWebDriver drive the window; off unless asked for.
  bool automation = false;
  // Asked when the user closes the window: true hides it instead (a tray item can bring
  // it back); unset or false closes it.
  std::function<bool()> close_hides;
};

// The one window and the web view inside it; GTK owns both.
struct MainWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Opens the window and starts loading the page; its command calls go to `commands`,
// which must outlive the window. GTK must be initialised.
// `on_closed` runs once when the window has been destroyed.
MainWindow open_main_window(const HostOptions& options, CommandService& commands, std::function<void()> on_closed);

// Shows a modal error dialog (GTK must be initialised).
void show_fatal_error_dialog(const std::string& message);

}  // namespace vardel::shell::gtk
