#pragma once
// Shows notices through the desktop's notification server on the session bus
// (org.freedesktop.Notifications), under the installed desktop entry's id whatever
// this data root's instance id is, with the program's icon and a default action.
//
// Not GNotification: GNOME Shell takes a GNotification only from an application id
// with an installed desktop file, and sends its clicks to the bus name of that id,
// which only one data root could own. Here every process sends its own notifications
// and hears the clicks on the ones it sent (the server's ActionInvoked signal names
// the notification), so each click reaches the window of the data root that sent it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/session/notices.hpp"

namespace vardel::shell::session {

// What one Notify call carries for a notice.
struct NotifyRequest {
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // pairs: action key, label
  std::string desktop_entry;         // the hint of that name
  std::uint8_t urgency = 1;          // the hint of that name: 0 low, 1 normal, 2 critical
  friend bool operator==(const NotifyRequest&, const NotifyRequest&) = default;
};

inline constexpr const char* kDefaultAction = "default";

NotifyRequest notify_request(const Notice& notice);

// Sends one notice and waits for the server's answer, for a process that ends right
// after (a start at login that could not run). False without a session bus, or when
// the server refuses; the notice then goes to standard error only.
bool send_notice_and_wait(const Notice& notice);

// Main thread only; lives as long as the main loop runs.
class DesktopNotifier {
 public:
  DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;
  ~DesktopNotifier();

  // Sends the notice, replacing the one shown earlier with the same id. Without a
  // session bus, or when the server refuses, it goes to standard error only.
  void send(const Notice& notice);

  // Called when the user clicks (activates) one of this process's notifications.
  void on_clicked(std::function<void()> clicked) { clicked_ = std::move(clicked); }

 private:
  struct Bus;
  struct Pending;
  void sent(const std::string& notice_id, std::uint32_t server_id);
  void action_invoked(std::uint32_t server_id, const std::string& action);
  void closed(std::uint32_t server_id);

  std::unique_ptr<Bus> bus_;
  std::map<std::string, std::uint32_t> shown_;  // notice id -> the server's id
  std::set<std::uint32_t> ours_;
  std::function<void()> clicked_;
};

}  // namespace vardel::shell::session
