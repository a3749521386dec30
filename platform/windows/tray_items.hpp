#pragma once
// The pure half of the notification-area icon: menu items as InsertMenuItemW takes them,
// the icon's notifications as actions, and texts cut to the fixed fields of
// NOTIFYICONDATAW.
#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_menu.hpp"

namespace vardel::platform::windows {

// The type, state, id and text of a MENUITEMINFOW.
struct NativeMenuItem {
  UINT type = 0;   // MFT_*
  UINT state = 0;  // MFS_*
  UINT id = 0;
  std::wstring text;  // '&' doubled: a label shows as written, with no access key
  friend bool operator==(const NativeMenuItem&, const NativeMenuItem&) = default;
};

// The items for InsertMenuItemW, in order; an item that is not a separator needs an id above 0
// (TrackPopupMenuEx answers 0 for a menu closed without a choice), and ids are unique.
std::expected<std::vector<NativeMenuItem>, std::string> native_menu(const TrayMenu& menu);

// What a notification from the icon (NOTIFYICON_VERSION_4: the event is the low word
// of lParam) asks the program to do.
enum class TrayAction {
  none,
  activate,         // a left click, or Enter/Space on the icon (NIN_SELECT, NIN_KEYSELECT)
  open_menu,        // a right click, or the menu key / Shift+F10 on the icon (WM_CONTEXTMENU)
  balloon_clicked,  // NIN_BALLOONUSERCLICK
};
TrayAction tray_action(UINT event);

// The text cut to fit a field of `capacity` UTF-16 units with its terminating zero,
// never between the two halves of a surrogate pair.
std::wstring fit_field(std::wstring_view text, std::size_t capacity);

}  // namespace vardel::platform::windows
