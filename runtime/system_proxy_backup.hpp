#pragma once
// "system-proxy-backup.json": what the user's proxy settings held before system mode
// switched them.
//
// Windows: one object with exactly the five fields of kRegistryBackupFields, in order.
// Linux: one object with a member for each store that was switched, in this order:
//   "gsettings": an object with the ten fields of kGnomeBackupFields
//   "kde":       an object with the eight fields of kKdeBackupFields
// A field holds the user's own value, or null when the user had none: a GSettings key
// at its default, a key missing from kioslaverc, a missing registry value. Two-space
// indentation, fields in table order. A Linux store's object may end with
//   "verbatimEntries": an object from field key to the entry as the store's file held
//     it, for the fields whose value KDE expands on reading ("key[$e]=..."); written
//     only when there is such a field, in table order.
//
// Reading is lenient: keys in any order, other keys ignored, a missing field or null
// means absent; a duplicated key, a value of the wrong JSON type (numbers must be whole
// and fit an unsigned 32-bit value) or text that is not a JSON object is an error.
// A Linux file with neither member is the earlier form: the first seven GNOME fields at
// the top level. It records nothing about the three later fields, and a restore leaves
// them as they are.
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy_settings.hpp"

namespace vardel::runtime {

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

// Linux GSettings, schema org.gnome.system.proxy, in this order. The switch writes
// mode, the http and https hosts and ports, turns http's use-authentication off and
// clears the ftp and socks hosts (which "manual" would use too); the restore puts back
// only those. ignore-hosts and autoconfig-url are saved as well, so that the file
// keeps one form whatever reads it, but the user's changes to them while switched
// stay. http's user name and password are neither changed nor saved.
inline constexpr ProxyBackupField kGnomeBackupFields[] = {
    {"mode", "mode", platform::ProxyValueKind::text},
    {"ignoreHosts", "ignore-hosts", platform::ProxyValueKind::text_list},
    {"autoconfigUrl", "autoconfig-url", platform::ProxyValueKind::text},
    {"httpHost", "http.host", platform::ProxyValueKind::text},
    {"httpPort", "http.port", platform::ProxyValueKind::number},
    {"httpsHost", "https.host", platform::ProxyValueKind::text},
    {"httpsPort", "https.port", platform::ProxyValueKind::number},
    {"httpUseAuthentication", "http.use-authentication", platform::ProxyValueKind::flag},
    {"ftpHost", "ftp.host", platform::ProxyValueKind::text},
    {"socksHost", "socks.host", platform::ProxyValueKind::text},
};
// The earlier Linux file held the first seven.
inline constexpr std::size_t kEarlierGnomeFieldCount = 7;

// Linux KDE Plasma, [Proxy Settings] of kioslaverc, in this order; the keys are KDE's
// own. The switch writes the first five and ReversedException, and the restore puts
// back only those; NoProxyFor and the Proxy Config Script are saved and left alone.
inline constexpr ProxyBackupField kKdeBackupFields[] = {
    {"ProxyType", "ProxyType", platform::ProxyValueKind::text},
    {"httpProxy", "httpProxy", platform::ProxyValueKind::text},
    {"httpsProxy", "httpsProxy", platform::ProxyValueKind::text},
    {"ftpProxy", "ftpProxy", platform::ProxyValueKind::text},
    {"socksProxy", "socksProxy", platform::ProxyValueKind::text},
    {"NoProxyFor", "NoProxyFor", platform::ProxyValueKind::text},
    {"ReversedException", "ReversedException", platform::ProxyValueKind::text},
    {"Proxy Config Script", "Proxy Config Script", platform::ProxyValueKind::text},
};

// The saved settings of one store: one entry per field of its table, in the same
// order; an empty entry means the setting was absent.
struct SystemProxyBackup {
  std::vector<std::optional<platform::ProxyValue>> values;
  // Positions of fields the file does not record at all; a restore leaves them alone.
  std::vector<std::size_t> unrecorded;
  // Fields saved as the entry's line in the store's file (ProxySettingsStore's
  // read_verbatim), by position: a restore puts back the line instead of the value.
  std::map<std::size_t, std::string> verbatim;
  friend bool operator==(const SystemProxyBackup&, const SystemProxyBackup&) = default;
};

// One store's part of the file.
struct StoreBackup {
  platform::ProxyStore store;
  SystemProxyBackup saved;
  friend bool operator==(const StoreBackup&, const StoreBackup&) = default;
};

// The whole file: the stores in the order they were switched.
struct ProxyBackupFile {
  std::vector<StoreBackup> stores;
  friend bool operator==(const ProxyBackupFile&, const ProxyBackupFile&) = default;
};

// Which platform's form of the file.
enum class BackupFileForm { windows, linux };
#if defined(_WIN32)
inline constexpr BackupFileForm kThisBackupFileForm = BackupFileForm::windows;
#else
inline constexpr BackupFileForm kThisBackupFileForm = BackupFileForm::linux;
#endif

// The field table of a store.
std::span<const ProxyBackupField> backup_fields(platform::ProxyStore store);

// One store's object: exactly the table's keys in its order, each a number, a string,
// an array of strings, a boolean or null; two-space indentation.
std::expected<std::string, std::string> encode_system_proxy_backup(const SystemProxyBackup& backup,
                                                                   std::span<const ProxyBackupField> fields);
std::expected<SystemProxyBackup, std::string> parse_system_proxy_backup(std::string_view text,
                                                                        std::span<const ProxyBackupField> fields);

// The whole file in the form given (Windows: the file must hold the one registry store).
std::expected<std::string, std::string> encode_backup_file(const ProxyBackupFile& file,
                                                           BackupFileForm form = kThisBackupFileForm);
std::expected<ProxyBackupFile, std::string> parse_backup_file(std::string_view text,
                                                              BackupFileForm form = kThisBackupFileForm);

}  // namespace vardel::runtime
