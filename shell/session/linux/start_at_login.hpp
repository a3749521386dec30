#pragma once
// Start at login on Linux: the XDG autostart entry and the preference move together.
#include <expected>
#include <string>

#include "shell/session/host_preferences.hpp"

namespace vardel::shell::session {

// Writes or removes the start-at-login entry, then records the preference.
std::expected<void, std::string> set_start_at_login(HostPreferencesFile& file, bool on);

}  // namespace vardel::shell::session
