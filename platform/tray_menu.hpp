#pragma once
// What a notification-area icon shows: its look (icon and tooltip), its popup menu and
// the balloons it raises. The OS backends put these on screen.
#include <string>
#include <vector>

namespace vardel::platform {

// One entry of the icon's popup menu. A separator has no id or label; every other
// item has an id above 0, which is handed back when it is chosen. A radio item is one
// of a group of choices (the connection modes): checked, it shows a dot, not a tick.
struct TrayMenuItem {
  int id = 0;
  std::string label;
  bool checked = false;
  bool enabled = true;
  bool separator = false;
  bool radio = false;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

inline TrayMenuItem tray_separator() { return TrayMenuItem{.separator = true}; }

// The state the icon shows: which of the program's icons, and the tooltip.
struct TrayLook {
  int icon_resource = 1;  // the icon resource of the program's own executable
  std::string tooltip;
  friend bool operator==(const TrayLook&, const TrayLook&) = default;
};

// A notification shown from the icon.
struct TrayBalloon {
  std::string title;
  std::string text;
};

}  // namespace vardel::platform
