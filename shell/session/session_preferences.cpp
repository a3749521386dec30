/*
 * Keeps the two preferences that together decide a reconnect at start. follow_connection writes
 * the mark as the phases pass during a run, and should_reconnect needs both the mark and the
 * user's switch.
 */
#include "shell/session/session_preferences.hpp"

#include <iostream>

namespace vardel::shell::session {

std::expected<void, std::string> set_reconnect_at_start(HostPreferencesFile& file, bool on) {
  auto saved = file.update([on](HostPreferences& preferences) { preferences.reconnect_at_start = on; });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

void follow_connection(HostPreferencesFile& file, runtime::ConnectionPhase phase) {
  using runtime::ConnectionPhase;
  // A run that ends here keeps the mark of the last settled phase: connected, then disconnecting,
  // then a crash leaves it true.
  if (phase == ConnectionPhase::connecting || phase == ConnectionPhase::disconnecting) return;
  const bool connected = phase == ConnectionPhase::connected;
  auto saved = file.update([connected](HostPreferences& preferences) { preferences.ended_connected = connected; });
  // The caller gets no result, so a failed save is only logged.
  if (!saved) std::cerr << "desktop-shell: " << saved.error() << std::endl;
}

bool should_reconnect(const HostPreferences& preferences) {
  return preferences.reconnect_at_start && preferences.ended_connected;
}

}  // namespace vardel::shell::session
