#include "shell/session/session_preferences.hpp"

#include <iostream>

#include "shell/session/linux/autostart.hpp"

namespace vardel::shell::session {

std::expected<void, std::string> set_start_at_login(HostPreferencesFile& file, bool on) {
  auto entry = on ? write_autostart_entry(AutostartEntry::start_at_login)
                  : remove_autostart_entry(AutostartEntry::start_at_login);
  if (!entry) return entry;
  auto saved = file.update([on](HostPreferences& preferences) { preferences.start_at_login = on; });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::expected<void, std::string> set_reconnect_at_start(HostPreferencesFile& file, bool on) {
  auto saved = file.update([on](HostPreferences& preferences) { preferences.reconnect_at_start = on; });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

void follow_connection(HostPreferencesFile& file, runtime::ConnectionPhase phase) {
  using runtime::ConnectionPhase;
  if (phase == ConnectionPhase::connecting || phase == ConnectionPhase::disconnecting) return;
  const bool connected = phase == ConnectionPhase::connected;
  auto saved = file.update([connected](HostPreferences& preferences) { preferences.ended_connected = connected; });
  if (!saved) std::cerr << "desktop-shell: " << saved.error() << std::endl;
}

bool should_reconnect(const HostPreferences& preferences) {
  return preferences.reconnect_at_start && preferences.ended_connected;
}

}  // namespace vardel::shell::session
