/*
 * Turns menu items, icon events and texts into the values the Win32 calls take, keeping no state
 * between calls. native_menu stops at the first bad item, so a caller gets a whole menu or an
 * error.
 */
#include "platform/windows/tray_items.hpp"

#include <set>

#include "platform/windows/text.hpp"

namespace vardel::platform::windows {

namespace {

// A menu reads a single '&' as the mark of an access key, so "Save & quit" goes in as "Save &&
// quit" and shows one '&'.
std::wstring literal_label(const std::string& label) {
  std::wstring text;
  for (wchar_t unit : widen(label)) {
    text.push_back(unit);
    if (unit == L'&') text.push_back(L'&');
  }
  return text;
}

}  // namespace

std::expected<std::vector<NativeMenuItem>, std::string> native_menu(const TrayMenu& menu) {
  std::vector<NativeMenuItem> items;
  std::set<int> ids;
  for (const auto& item : menu) {
    if (item.separator) {
      // Separators skip the id checks below, so several can share the id 0.
      items.push_back(NativeMenuItem{MFT_SEPARATOR, 0, 0, {}});
      continue;
    }
    if (item.id <= 0) return std::unexpected("the menu item \"" + item.label + "\" has no id above 0");
    if (!ids.insert(item.id).second) return std::unexpected("two menu items have the id " + std::to_string(item.id));
    const UINT type = MFT_STRING | (item.radio ? MFT_RADIOCHECK : 0u);
    const UINT state = (item.checked ? MFS_CHECKED : MFS_UNCHECKED) | (item.enabled ? MFS_ENABLED : MFS_DISABLED);
    items.push_back(NativeMenuItem{type, state, static_cast<UINT>(item.id), literal_label(item.label)});
  }
  return items;
}

TrayAction tray_action(UINT event) {
  switch (event) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
      return TrayAction::activate;
    case WM_CONTEXTMENU:
      return TrayAction::open_menu;
    case NIN_BALLOONUSERCLICK:
      return TrayAction::balloon_clicked;
    default:
      return TrayAction::none;
  }
}

std::wstring fit_field(std::wstring_view text, std::size_t capacity) {
  if (capacity == 0) return {};
  // Strictly less: a text of exactly `capacity` units leaves no room for the zero.
  if (text.size() < capacity) return std::wstring(text);
  // With capacity 4, "abcd" becomes "abc"; were the third unit a high surrogate, only "ab" would
  // stay.
  std::size_t length = capacity - 1;
  if (length > 0 && IS_HIGH_SURROGATE(text[length - 1])) --length;
  return std::wstring(text.substr(0, length));
}

}  // namespace vardel::platform::windows
