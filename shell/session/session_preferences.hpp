#pragma once
// The host's preferences put to work: reconnect at start and the "ended connected"
// mark (start at login, which also writes the system's entry, is in linux/start_at_login).
#include <expected>
#include <string>

#include "runtime/snapshot/runtime_state.hpp"
#include "shell/session/host_preferences.hpp"

namespace vardel::shell::session {

std::expected<void, std::string> set_reconnect_at_start(HostPreferencesFile& file, bool on);

// The mark follows the phase: set when connected, cleared when disconnected or in
// error; a phase on its way (connecting, disconnecting) leaves it as it is. Writes only
// on a change.
void follow_connection(HostPreferencesFile& file, runtime::ConnectionPhase phase);

// Whether this start connects again: reconnect at start is on and the last run ended
// while connected.
bool should_reconnect(const HostPreferences& preferences);

}  // namespace vardel::shell::session
