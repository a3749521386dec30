#pragma once
// System proxy mode: points the user's own proxy settings at the helper's HTTP port
// while connected, and puts the user's settings back afterwards. The earlier settings
// are saved first in "system-proxy-backup.json" in the runtime directory (format in
// system_proxy_backup.hpp), so that they survive a crash and are put back by a later
// disconnect.
//
// The file exists only while the settings are switched (or after a failed restore). It
// is taken only when absent and never overwritten, so it always holds the settings from
// before the first switch; it is deleted after a successful restore.
//
// Windows switches the registry's Internet Settings. Linux switches the stores the
// session's desktop reads: GSettings (org.gnome.system.proxy) wherever it can be
// written, and, in a KDE Plasma session, kioslaverc as well; a store that a
// switched-on session needs but cannot use makes system mode fail rather than report
// a switch that nothing reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy_settings.hpp"
#include "runtime/system_proxy/system_proxy_backup.hpp"

namespace vardel::runtime {

inline constexpr std::string_view kSystemProxyBackupFile = "system-proxy-backup.json";

// The stores system mode switches in this session, in order; the error says why system
// mode cannot work here. Windows: the internet settings. Linux: in a KDE session
// kioslaverc (which must be usable) and GSettings when usable; elsewhere GSettings,
// which must be usable.
std::expected<std::vector<platform::ProxyStore>, std::string> proxy_stores_for_session();

// Whether system mode can work in this session (the snapshot's systemModeSupported).
bool system_proxy_supported();

std::filesystem::path system_proxy_backup_path(const std::filesystem::path& runtime_dir);
bool system_proxy_backup_exists(const std::filesystem::path& runtime_dir);

// Saves the settings unless a backup is already there, then switches the proxy on:
// each store's settings take their values "while switched" from the store's table
// (system_proxy_settings.hpp), the first of them turning the proxy on; then the store
// is told (Windows: WinINet's notification; kioslaverc: KIO's reload signal).
// On Linux an existing backup that lacks a store about to be switched gets that store
// added; what it holds already stays. GSettings is read back after the switch, so that
// a backend that dropped the writes is reported instead of taken for switched. Stops at
// the first failure without undoing what it already wrote.
std::expected<void, std::string> enable_system_proxy(const std::filesystem::path& runtime_dir,
                                                     std::uint16_t http_port);

// Writes the saved settings back (an absent one is deleted or reset; one the file does
// not record stays as it is) and deletes the backup: Windows every saved value, Linux
// only the settings the switch writes, so that what the user changed in the others
// while switched stays; an entry saved verbatim goes back line for line. Without a
// backup it switches the proxy off: the settings with an "off" value in the tables of
// the session's stores take it. A failure keeps the backup for a later attempt.
std::expected<void, std::string> restore_system_proxy(const std::filesystem::path& runtime_dir);

// What must exist exactly while the settings are switched (the login entry that puts
// them back after a crash and a reboot) follows the switch, whichever caller made it:
// it is told `true` just before the settings are switched on, and `false` once no
// backup is left (after a restore, or after a switch that failed before it saved one).
// A restore that fails keeps the backup, and so the follower's `true`. The program sets
// its follower once, before any command runs; without one nobody is told.
using SwitchFollower = std::function<void(bool switched)>;
void follow_system_proxy_switch(SwitchFollower follower);

}  // namespace vardel::runtime
