/*
 * Changes the autostart entry first and the saved preference second, returning the first error.
 */
#include "shell/session/linux/start_at_login.hpp"

#include "shell/session/linux/autostart.hpp"

namespace vardel::shell::session {

std::expected<void, std::string> set_start_at_login(HostPreferencesFile& file, bool on) {
  auto entry = on ? write_autostart_entry(AutostartEntry::start_at_login)
                  : remove_autostart_entry(AutostartEntry::start_at_login);
  // Stopping here keeps the preference as it was when the entry could not be changed.
  if (!entry) return entry;
  auto saved = file.update([on](HostPreferences& preferences) { preferences.start_at_login = on; });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace vardel::shell::session
