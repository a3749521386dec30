#pragma once
// This program's icon in the notification area (Shell_NotifyIconW): the icon and
// tooltip of the state, a popup menu on right-click and on the menu key, a callback
// for a left click and for a click on a balloon, and the icon added again when
// Explorer restarts.
//
// The icon lives on a thread of its own, with a hidden top-level window and that
// window's message loop: the program's main thread waits on pipes and processes and
// pumps no messages, and the popup menu's modal loop then holds up nothing else.
// The window is not message-only, since those never see the "TaskbarCreated"
// broadcast. The callbacks run on the icon's thread; they may call the setters, but
// must not destroy the icon.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/tray_menu.hpp"

namespace vardel::platform::windows {

// The window class of the icon's hidden window, by which other programs find it.
inline constexpr const wchar_t* kTrayWindowClass = L"VardelTrayIconWindow";
// The icon's id with that window (NOTIFYICONDATAW::uID).
inline constexpr unsigned kTrayIconId = 1;

struct TrayCallbacks {
  std::function<void()> activated;        // a left click, or Enter/Space on the icon
  std::function<void(int id)> chosen;     // an item of the popup menu
  std::function<void()> balloon_clicked;  // a click on the last balloon
};

class TrayIcon {
 public:
  // Adds the icon; the error names the step that failed and the system's cause.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> add(const TrayLook& look, const TrayMenu& menu,
                                                                   TrayCallbacks callbacks);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  // Removes the icon and ends its thread.
  ~TrayIcon();

  // Safe from any thread; each takes effect before it returns.
  std::expected<void, std::string> set_look(const TrayLook& look);
  std::expected<void, std::string> set_menu(const TrayMenu& menu);
  std::expected<void, std::string> show_balloon(const TrayBalloon& balloon);

  class Window;

 private:
  explicit TrayIcon(std::unique_ptr<Window> window);
  std::unique_ptr<Window> window_;
};

}  // namespace vardel::platform::windows
