#pragma once
// Puts the user's proxy settings back after a run that ended (killed, crashed, the
// machine shut down) while system mode had them switched: a later start, or the
// one-shot login entry, finds "system-proxy-backup.json" with no helper of that run
// alive and restores from it, so that no desktop keeps pointing at a dead port.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/storage.hpp"

namespace vardel::runtime {

enum class ProxyRepair : std::uint8_t {
  nothing_to_repair,  // no backup file: the settings are the user's own
  helper_alive,       // the recorded helper still runs: nothing is touched
  restored,           // the settings were put back and the backup removed
  failed,             // the restore failed; the backup stays for the next attempt
};

// The line appended to "helper.log" for each outcome that touched the settings.
inline constexpr std::string_view kProxyRepairedLine =
    "Restored the system proxy settings that an earlier run left switched";
inline constexpr std::string_view kProxyRepairFailedLine = "Could not restore the system proxy settings: ";

// Whether the helper named by "helper.pid" still runs as this data root's helper (as
// the identity check judges it). A missing or unreadable pid file, a process that is
// gone, and a pid taken by another program all answer false.
bool recorded_helper_alive(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir);

// At start, before anything connects: restores the system proxy from the backup file
// when no recorded helper is alive, and appends one line saying so to "helper.log" so
// that the output panel shows it. With the helper alive nothing changes: the leftovers
// stay for the next connect or disconnect.
ProxyRepair repair_system_proxy(const store::StoragePaths& paths,
                                const std::optional<std::filesystem::path>& resource_dir);

}  // namespace vardel::runtime
