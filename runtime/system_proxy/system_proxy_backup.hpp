#pragma once
// "system-proxy-backup.json": what the user's proxy settings held before system mode
// switched them.
//
// A store's object has one field per row of the store's table (system_proxy_settings.hpp),
// keyed by the row's backup key, in table order.
// Windows: the registry's object alone.
// Linux: one object with a member for each store that was switched, named by the
// store's table ("gsettings", then "kde"), holding the store's object.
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
#include "runtime/system_proxy/system_proxy_settings.hpp"

namespace vardel::runtime {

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
// This system's form (system_proxy/linux/ and system_proxy/windows/).
extern const BackupFileForm kThisBackupFileForm;

// One store's object: exactly the table's keys in its order, each a number, a string,
// an array of strings, a boolean or null; two-space indentation.
std::expected<std::string, std::string> encode_system_proxy_backup(const SystemProxyBackup& backup,
                                                                   std::span<const ProxySetting> fields);
std::expected<SystemProxyBackup, std::string> parse_system_proxy_backup(std::string_view text,
                                                                        std::span<const ProxySetting> fields);

// The whole file in the form given (Windows: the file must hold the one registry store).
std::expected<std::string, std::string> encode_backup_file(const ProxyBackupFile& file,
                                                           BackupFileForm form = kThisBackupFileForm);
std::expected<ProxyBackupFile, std::string> parse_backup_file(std::string_view text,
                                                              BackupFileForm form = kThisBackupFileForm);

}  // namespace vardel::runtime
