#pragma once
// The host's preferences put to work: start at login (the autostart entry and the
// preference move together), reconnect at start, and the "ended connected" mark.
#include <expected>
#include <string>

#include "runtime/snapshot/runtime_state.hpp"
#include "shell/session/host_preferences.hpp"

namespace vardel::shell::session {

// Writes or removes the start-at-login entry, then records the preference.
std::expected<void, std::string> set_start_at_login(HostPreferencesFile& file, bool on);
std::expected<void, std::string> set_reconnect_at_start(HostPreferencesFile& file, bool on);

// The mark follows the phase: set when connected, cleared when disconnected or in
// error; a phase on its way (connecting, disconnecting) leaves it as it is. Writes only
// on a change.
void follow_connection(HostPreferencesFile& file, runtime::ConnectionPhase phase);

// Whether this start connects again: reconnect at start is on and the last run ended
// while connected.
bool should_reconnect(const HostPreferences& preferences);

}  // namespace vardel::shell::session
