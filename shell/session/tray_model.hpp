#pragma once
// What the tray item shows for a state: its icon and title, and the menu's labels,
// checks and which items may be used. Pure; the tray (tray.hpp) puts it on screen.
#include <optional>
#include <string>

#include "shell/session/host_preferences.hpp"
#include "shell/session/session_view.hpp"

namespace vardel::shell::session {

struct TrayModel {
  std::string icon;   // a name of the freedesktop icon theme
  std::string title;  // the item's title ("Vardel: connected, proxy mode")
  std::string show_label;     // "Show Vardel" or "Hide Vardel"
  std::string connect_label;  // "Connect NAME", "Disconnect NAME", ...
  std::string connect_command;  // kConnectCommand or kDisconnectCommand; empty: the item is insensitive
  store::ConnectionMode mode = store::ConnectionMode::proxy;  // the radio item that is on
  bool modes_sensitive = true;  // a mode is switched while disconnected only
  bool start_at_login = false;
  bool reconnect_at_start = false;
  friend bool operator==(const TrayModel&, const TrayModel&) = default;
};

// What the connect item does when clicked.
enum class ConnectItem { insensitive, connect, disconnect };
ConnectItem connect_item(const TrayModel& model);

// The three modes' labels, in menu order: proxy, system, tunnel.
std::string mode_label(store::ConnectionMode mode);

TrayModel tray_model(const SessionView& view, const HostPreferences& preferences, bool window_visible);

}  // namespace vardel::shell::session
