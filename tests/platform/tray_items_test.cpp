// The notification-area icon's pure half: menu items as AppendMenuW takes them, the
// icon's notifications as actions, and texts cut to NOTIFYICONDATAW's fields.
#include <gtest/gtest.h>

#include "platform/windows/tray_items.hpp"

namespace vardel::platform::windows {
namespace {

// Each row goes in as a one-item menu and comes back as one native item. MFS_UNCHECKED and
// MFS_ENABLED are both 0 in the Windows headers, so a plain item has state 0, while the checked
// and disabled "Proxy mode" has MFS_CHECKED | MFS_DISABLED.
TEST(TrayItems, EachMenuItemBecomesTheTypeStateIdAndTextOfOneMenuItemInfo) {
  constexpr UINT text = MFT_STRING;
  // The radio mark belongs to the type, not the state, so an unchecked radio item (id 6) carries
  // it too.
  constexpr UINT radio = MFT_STRING | MFT_RADIOCHECK;
  struct Case {
    TrayMenuItem item;
    NativeMenuItem native;
  } cases[] = {
      {{.id = 1, .label = "Show Vardel"}, {text, MFS_UNCHECKED | MFS_ENABLED, 1, L"Show Vardel"}},
      {{.id = 7, .label = "Start at login", .checked = true}, {text, MFS_CHECKED | MFS_ENABLED, 7, L"Start at login"}},
      {{.id = 3, .label = "Tunnel mode", .enabled = false}, {text, MFS_UNCHECKED | MFS_DISABLED, 3, L"Tunnel mode"}},
      {{.id = 4, .label = "Proxy mode", .checked = true, .enabled = false},
       {text, MFS_CHECKED | MFS_DISABLED, 4, L"Proxy mode"}},
      {{.id = 5, .label = "System mode", .checked = true, .radio = true},
       {radio, MFS_CHECKED | MFS_ENABLED, 5, L"System mode"}},
      {{.id = 6, .label = "Tunnel mode", .enabled = false, .radio = true},
       {radio, MFS_UNCHECKED | MFS_DISABLED, 6, L"Tunnel mode"}},
      {tray_separator(), {MFT_SEPARATOR, 0, 0, L""}},
      // An ampersand shows as written instead of marking an access key.
      {{.id = 8, .label = "Connect Tom & Jerry"}, {text, MFS_UNCHECKED | MFS_ENABLED, 8, L"Connect Tom && Jerry"}},
      {{.id = 9, .label = "Verbinden: Büro ✓"},
       {text, MFS_UNCHECKED | MFS_ENABLED, 9, L"Verbinden: B\u00fcro \u2713"}},
  };
  for (const auto& c : cases) {
    auto native = native_menu({c.item});
    ASSERT_TRUE(native) << native.error();
    // front() on an empty vector is undefined, so a wrong count has to end the test here.
    ASSERT_EQ(native->size(), 1u);
    EXPECT_EQ(native->front(), c.native) << c.item.label;
  }
}

// Separators have id 0 and may repeat: the ids 1, 0, 0, 2 pass because the two zeros belong to
// separators.
TEST(TrayItems, AMenuNeedsUniqueIdsAboveZeroOutsideSeparators) {
  EXPECT_TRUE(native_menu({{.id = 1, .label = "a"}, tray_separator(), tray_separator(), {.id = 2, .label = "b"}}));
  const auto zero = native_menu({{.id = 0, .label = "Quit"}});
  // error() may only be read when the result holds no value, hence ASSERT and not EXPECT.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "the menu item \"Quit\" has no id above 0");
  EXPECT_FALSE(native_menu({{.id = -4, .label = "Quit"}}));
  const auto twice = native_menu({{.id = 2, .label = "a"}, {.id = 2, .label = "b"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "two menu items have the id 2");
}

TEST(TrayItems, TheIconsNotificationsBecomeActions) {
  struct Case {
    UINT event;
    TrayAction action;
  } cases[] = {
      {NIN_SELECT, TrayAction::activate},
      {NIN_KEYSELECT, TrayAction::activate},
      {WM_CONTEXTMENU, TrayAction::open_menu},
      {NIN_BALLOONUSERCLICK, TrayAction::balloon_clicked},
      // The raw mouse messages come as well; the actions above stand for them.
      {WM_LBUTTONUP, TrayAction::none},
      {WM_RBUTTONUP, TrayAction::none},
      {WM_MOUSEMOVE, TrayAction::none},
      {NIN_BALLOONSHOW, TrayAction::none},
      {NIN_BALLOONTIMEOUT, TrayAction::none},
  };
  // The event is printed as a number, which tells the failing row apart.
  for (const auto& c : cases) EXPECT_EQ(tray_action(c.event), c.action) << c.event;
}

// The capacity counts wchar_t units with the ending zero among them, so 7 leaves six for text.
// U+1F512 takes two units on Windows: after "abcd" it ends at six and stays, after "abcde" it
// would end at seven and goes. A capacity of 0 has no room even for the zero and still gives an
// empty text.
TEST(TrayItems, TextsAreCutToTheFieldWithoutSplittingASurrogatePair) {
  struct Case {
    std::wstring text;
    std::size_t capacity;
    std::wstring fitted;
  } cases[] = {
      {L"Vardel", 128, L"Vardel"},
      {L"abcdef", 7, L"abcdef"},
      {L"abcdefg", 7, L"abcdef"},
      {L"abcd\U0001F512", 7, L"abcd\U0001F512"},  // six units and the zero fit
      {L"abcde\U0001F512", 7, L"abcde"},          // the pair would be cut: it goes whole
      {L"", 1, L""},
      {L"abc", 1, L""},
      {L"abc", 0, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_field(c.text, c.capacity), c.fitted);
}

}  // namespace
}  // namespace vardel::platform::windows
