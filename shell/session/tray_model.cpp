/*
 * Builds the whole tray model from the session view, the preferences and the window's visibility,
 * with no state or side effects, so equal inputs give models that compare equal. The click's
 * action is stored as a command name, which connect_item turns back into an enum. The same mode
 * words serve the title and, with a capital, the menu label.
 */
#include "shell/session/tray_model.hpp"

#include "shell/commands.hpp"

namespace vardel::shell::session {

namespace {

using runtime::ConnectionPhase;

std::string mode_words(store::ConnectionMode mode) {
  switch (mode) {
    case store::ConnectionMode::proxy: return "proxy mode";
    case store::ConnectionMode::system: return "system proxy mode";
    case store::ConnectionMode::tunnel: return "tunnel mode";
  }
  // Reached only by a value outside the enum. The text must not be empty, as mode_label writes to
  // its first character.
  return "proxy mode";
}

std::string with_name(std::string verb, const std::optional<std::string>& name) {
  return name ? verb + " " + *name : verb;
}

}  // namespace

std::string mode_label(store::ConnectionMode mode) {
  auto words = mode_words(mode);
  // Works on an ASCII lowercase letter only, so every text of mode_words must start with one: 'p'
  // is 112, and 112 - 97 + 65 = 80, which is 'P'.
  words[0] = static_cast<char>(words[0] - 'a' + 'A');
  return words;
}

ConnectItem connect_item(const TrayModel& model) {
  if (model.connect_command == kConnectCommand) return ConnectItem::connect;
  if (model.connect_command == kDisconnectCommand) return ConnectItem::disconnect;
  return ConnectItem::insensitive;
}

TrayModel tray_model(const SessionView& view, const HostPreferences& preferences, bool window_visible) {
  // The cases below set only what differs from the defaults: connect_command starts empty and
  // modes_sensitive starts true.
  TrayModel model;
  model.show_label = window_visible ? "Hide Vardel" : "Show Vardel";
  model.mode = view.mode;
  model.start_at_login = preferences.start_at_login;
  model.reconnect_at_start = preferences.reconnect_at_start;
  const auto& name = view.selected_profile_name;
  switch (view.phase) {
    case ConnectionPhase::connected:
      model.icon = "network-transmit-receive";
      model.title = "Vardel: connected, " + mode_words(view.mode);
      model.connect_label = with_name("Disconnect", name);
      model.connect_command = kDisconnectCommand;
      model.modes_sensitive = false;
      break;
    // No command is set while the phase is on its way, so the item reports progress but offers no
    // action.
    case ConnectionPhase::connecting:
      model.icon = "network-idle";
      model.title = "Vardel: connecting";
      model.connect_label = with_name("Connecting", name);
      model.modes_sensitive = false;
      break;
    case ConnectionPhase::disconnecting:
      model.icon = "network-idle";
      model.title = "Vardel: disconnecting";
      model.connect_label = with_name("Disconnecting", name);
      model.modes_sensitive = false;
      break;
    case ConnectionPhase::error:
    case ConnectionPhase::disconnected:
      model.icon = view.phase == ConnectionPhase::error ? "network-error" : "network-offline";
      model.title = view.phase == ConnectionPhase::error ? "Vardel: error" : "Vardel: disconnected";
      model.connect_label = with_name("Connect", name);
      // Without a selected profile there is nothing to connect to: the label is a bare "Connect"
      // and the item stays insensitive.
      if (name) model.connect_command = kConnectCommand;
      break;
  }
  return model;
}

}  // namespace vardel::shell::session
