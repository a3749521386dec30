#pragma once
// The windows that a virtual display shows, as another X client sees them.
#include <string>
#include <vector>

namespace vardel::e2e {

struct ShownWindow {
  std::string title;
  std::string instance;  // WM_CLASS, first part
  std::string klass;     // WM_CLASS, second part (what StartupWMClass names)
};

// The mapped top-level windows of `display` (":N"); without a window manager
// these are the root window's mapped children.
std::vector<ShownWindow> shown_windows(const std::string& display);

// Asks the mapped top-level window titled `title` to close, as a window manager's close
// button does (WM_DELETE_WINDOW); false when no such window is mapped.
bool ask_to_close(const std::string& display, const std::string& title);

}  // namespace vardel::e2e
