#pragma once
// System proxy mode: points the user's own proxy settings at the helper's HTTP port
// while connected, and puts the user's settings back afterwards. The earlier settings
// are saved first in "system-proxy-backup.json" in the runtime directory, so that they
// survive a crash and are put back by a later disconnect.
//
// The file exists only while the settings are switched (or after a failed restore). It
// is taken only when absent and never overwritten, so it always holds the settings from
// before the first switch; it is deleted after a successful restore.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy_settings.hpp"

namespace vardel::runtime {

inline constexpr std::string_view kSystemProxyBackupFile = "system-proxy-backup.json";

// One saved setting: its key in the backup file, its name in the settings store, and
// the kind of value it holds.
struct ProxyBackupField {
  std::string_view backup_key;
  std::string_view setting;
  platform::ProxyValueKind kind;
};

// Windows: five values of the per-user "Internet Settings" registry key, in this order.
inline constexpr ProxyBackupField kRegistryBackupFields[] = {
    {"proxyEnable", "ProxyEnable", platform::ProxyValueKind::number},
    {"proxyServer", "ProxyServer", platform::ProxyValueKind::text},
    {"proxyOverride", "ProxyOverride", platform::ProxyValueKind::text},
    {"autoConfigUrl", "AutoConfigURL", platform::ProxyValueKind::text},
    {"autoDetect", "AutoDetect", platform::ProxyValueKind::number},
};

// Linux: seven keys of the GSettings schema org.gnome.system.proxy, in this order:
//   mode           string, "none" / "manual" / "auto"
//   ignoreHosts    array of strings (ignore-hosts)
//   autoconfigUrl  string (autoconfig-url)
//   httpHost       string (http.host)
//   httpPort       number (http.port)
//   httpsHost      string (https.host)
//   httpsPort      number (https.port)
// GSettings always answers with a value (the schema default when the user set none),
// so a backup taken here holds all seven; an absent one (null or missing in the file)
// resets its key to the schema default when restored.
inline constexpr ProxyBackupField kGnomeBackupFields[] = {
    {"mode", "mode", platform::ProxyValueKind::text},
    {"ignoreHosts", "ignore-hosts", platform::ProxyValueKind::text_list},
    {"autoconfigUrl", "autoconfig-url", platform::ProxyValueKind::text},
    {"httpHost", "http.host", platform::ProxyValueKind::text},
    {"httpPort", "http.port", platform::ProxyValueKind::number},
    {"httpsHost", "https.host", platform::ProxyValueKind::text},
    {"httpsPort", "https.port", platform::ProxyValueKind::number},
};

#if defined(_WIN32)
inline constexpr std::span<const ProxyBackupField> kSystemProxyBackupFields = kRegistryBackupFields;
#else
inline constexpr std::span<const ProxyBackupField> kSystemProxyBackupFields = kGnomeBackupFields;
#endif

// The saved earlier settings: one entry per field of the backend's table, in the same
// order; an empty entry means the setting was absent.
struct SystemProxyBackup {
  std::vector<std::optional<platform::ProxyValue>> values;
  friend bool operator==(const SystemProxyBackup&, const SystemProxyBackup&) = default;
};

// The file text: one object with exactly the table's keys in its order, each a number,
// a string (or, for a text list, an array of strings) or null; two-space indentation.
std::expected<std::string, std::string> encode_system_proxy_backup(const SystemProxyBackup& backup,
                                                                   std::span<const ProxyBackupField> fields);

// Lenient reading: keys in any order, other keys ignored, a missing key or null means
// absent. A duplicated key, a value of the wrong JSON type (numbers must be whole and
// fit an unsigned 32-bit value) or text that is not a JSON object is an error.
std::expected<SystemProxyBackup, std::string> parse_system_proxy_backup(std::string_view text,
                                                                        std::span<const ProxyBackupField> fields);

// Whether the settings store exists on this machine (the snapshot's systemModeSupported).
bool system_proxy_supported();

std::filesystem::path system_proxy_backup_path(const std::filesystem::path& runtime_dir);
bool system_proxy_backup_exists(const std::filesystem::path& runtime_dir);

// Saves the settings unless a backup is already there, then switches the proxy on:
//   Windows: ProxyEnable 1, ProxyServer "http=127.0.0.1:PORT;https=127.0.0.1:PORT".
//   Linux: mode "manual", http and https host "127.0.0.1" and port PORT.
// Stops at the first failure without undoing what it already wrote.
std::expected<void, std::string> enable_system_proxy(const std::filesystem::path& runtime_dir,
                                                     std::uint16_t http_port);

// Writes every saved setting back (an absent one is deleted or reset) and deletes the
// backup; without a backup switches the proxy off (Windows: ProxyEnable 0 and no
// ProxyServer; Linux: mode "none"). A failure keeps the backup for a later attempt.
std::expected<void, std::string> restore_system_proxy(const std::filesystem::path& runtime_dir);

}  // namespace vardel::runtime
