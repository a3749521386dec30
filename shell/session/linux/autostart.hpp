#pragma once
// XDG autostart entries of the user's session ("autostart" in the user's
// configuration folder): starting at login, and the one-shot repair of the proxy
// settings that exists while system mode has them switched.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::shell::session {

enum class AutostartEntry { start_at_login, repair_proxy };

// The entry's file name in the autostart folder.
std::string_view autostart_file_name(AutostartEntry entry);

// One argument of an Exec line: as it is when it holds no reserved character,
// otherwise in double quotes with ", `, $ and \ escaped; "%" doubled either way.
std::string exec_argument(std::string_view argument);

// The program and arguments the entry starts: the executable by its absolute path with
// "--hidden" or "--repair-proxy"; a copy made portable by VARDEL_PORTABLE alone keeps
// that variable, so that it finds the same data root at login.
std::vector<std::string> autostart_command(AutostartEntry entry, const std::filesystem::path& executable,
                                           bool portable_forced);

// The whole desktop entry (it validates with desktop-file-validate).
std::string autostart_entry_text(AutostartEntry entry, const std::vector<std::string>& command);

// "$XDG_CONFIG_HOME/autostart" (GLib's user configuration folder).
std::filesystem::path autostart_folder();
std::filesystem::path autostart_path(AutostartEntry entry);

// Writes (atomically, creating the folder) or removes the entry of this program.
std::expected<void, std::string> write_autostart_entry(AutostartEntry entry);
std::expected<void, std::string> remove_autostart_entry(AutostartEntry entry);
bool autostart_entry_exists(AutostartEntry entry);

}  // namespace vardel::shell::session
