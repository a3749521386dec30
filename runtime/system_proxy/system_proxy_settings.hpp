#pragma once
// The settings system mode saves, switches and puts back: one table per settings
// store, one row per setting. A row says everything system mode does with its
// setting: its name in the store, the kind of value it holds, its key in the backup
// file, its value while switched on, and its value when the proxy is switched off
// without a backup. The switch, the restore and the backup file all follow the rows.
//
// A value in the table is a text: "{port}" in it stands for the helper's HTTP port; a
// number's text is decimal, a flag's "true" or "false". Text lists are only saved.
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

#include "platform/proxy_settings.hpp"

namespace vardel::runtime {

// What happens to a setting at one step of system mode.
enum class SettingChange {
  kept,     // left as it is
  removed,  // deleted (GSettings: reset to its default)
  written,  // set to the value
};

struct SettingValue {
  SettingChange change = SettingChange::kept;
  std::string_view text;  // the value, when written
  // The text put in front of the cause when the step fails. Empty: "failed to set "
  // (or the store's removal verb) followed by the setting's name and ": ".
  std::string_view failure;
};

inline constexpr std::string_view kEnableFailure = "failed to enable proxy: ";
inline constexpr std::string_view kServerFailure = "failed to write proxy server: ";

// Values of the `switched` column: the setting that turns the proxy on, and the others
// the switch writes.
constexpr SettingValue enabling(std::string_view text) { return {SettingChange::written, text, kEnableFailure}; }
constexpr SettingValue switching(std::string_view text) { return {SettingChange::written, text, kServerFailure}; }
// Values of the `off` column.
constexpr SettingValue set_to(std::string_view text) { return {SettingChange::written, text, {}}; }
inline constexpr SettingValue kRemoved{SettingChange::removed, {}, {}};
// In either column: the step leaves the setting alone.
inline constexpr SettingValue kKept{};

using SettingKind = platform::ProxyValueKind;

// One setting of a store.
struct ProxySetting {
  std::string_view setting;     // its name in the store
  SettingKind kind;             // the kind of value it holds
  std::string_view backup_key;  // its key in the backup file
  SettingValue switched;        // while system mode is on
  SettingValue off;             // when switched off without a backup
};

// Windows: five values of the per-user "Internet Settings" registry key.
inline constexpr ProxySetting kRegistrySettings[] = {
    {"ProxyEnable", SettingKind::number, "proxyEnable", enabling("1"), set_to("0")},
    {"ProxyServer", SettingKind::text, "proxyServer", switching("http=127.0.0.1:{port};https=127.0.0.1:{port}"),
     kRemoved},
    {"ProxyOverride", SettingKind::text, "proxyOverride", kKept, kKept},
    {"AutoConfigURL", SettingKind::text, "autoConfigUrl", kKept, kKept},
    {"AutoDetect", SettingKind::number, "autoDetect", kKept, kKept},
};

// Linux GSettings, schema org.gnome.system.proxy; a child schema's key is written
// child + "." + key. The switch turns http's use-authentication off, so that the
// credentials of the user's own proxy are not offered to the helper, and clears the
// ftp and socks hosts, which "manual" would send traffic to past the helper.
// ignore-hosts and autoconfig-url are saved as well, so that the file keeps one form
// whatever reads it. http's user name and password are neither changed nor saved.
inline constexpr ProxySetting kGnomeSettings[] = {
    {"mode", SettingKind::text, "mode", enabling("manual"), set_to("none")},
    {"ignore-hosts", SettingKind::text_list, "ignoreHosts", kKept, kKept},
    {"autoconfig-url", SettingKind::text, "autoconfigUrl", kKept, kKept},
    {"http.host", SettingKind::text, "httpHost", switching("127.0.0.1"), kRemoved},
    {"http.port", SettingKind::number, "httpPort", switching("{port}"), kRemoved},
    {"https.host", SettingKind::text, "httpsHost", switching("127.0.0.1"), kRemoved},
    {"https.port", SettingKind::number, "httpsPort", switching("{port}"), kRemoved},
    {"http.use-authentication", SettingKind::flag, "httpUseAuthentication", switching("false"), kKept},
    {"ftp.host", SettingKind::text, "ftpHost", switching(""), kKept},
    {"socks.host", SettingKind::text, "socksHost", switching(""), kKept},
};

// Linux KDE Plasma, [Proxy Settings] of kioslaverc; the backup keys are KDE's own. A
// proxy is written the way KDE's own settings page writes it: URL, a space, the port.
// A reversed exception list would send only the listed hosts through the proxy.
inline constexpr ProxySetting kKdeSettings[] = {
    {"ProxyType", SettingKind::text, "ProxyType", enabling("1"), set_to("0")},
    {"httpProxy", SettingKind::text, "httpProxy", switching("http://127.0.0.1 {port}"), kRemoved},
    {"httpsProxy", SettingKind::text, "httpsProxy", switching("http://127.0.0.1 {port}"), kRemoved},
    {"ftpProxy", SettingKind::text, "ftpProxy", switching(""), kKept},
    {"socksProxy", SettingKind::text, "socksProxy", switching(""), kKept},
    {"NoProxyFor", SettingKind::text, "NoProxyFor", kKept, kKept},
    {"ReversedException", SettingKind::text, "ReversedException", switching("false"), kKept},
    {"Proxy Config Script", SettingKind::text, "Proxy Config Script", kKept, kKept},
};

// Which saved settings a restore writes back.
enum class RestoredSettings {
  every_saved,    // all of them
  switched_only,  // those the switch writes, so that what the user changes in the
                  // others while switched (GNOME's ignore-hosts, KDE's NoProxyFor, ...)
                  // stays
};

// One store with its table.
struct ProxyStoreTable {
  platform::ProxyStore store;
  std::span<const ProxySetting> settings;
  // The store's member in the Linux backup file; empty for the Windows file, which
  // is the registry's object alone.
  std::string_view backup_member;
  RestoredSettings restored;
  std::string_view removal_verb;  // in the failure of a removal: "failed to " + verb + " " + name
  // Whether a store may take a write and lose it (GSettings: dconf without its
  // service), so that each setting is read back once the writes are flushed.
  bool read_back_after_writing;
};

// In the order of platform::ProxyStore.
inline constexpr ProxyStoreTable kProxyStoreTables[] = {
    {platform::ProxyStore::internet_settings, kRegistrySettings, "", RestoredSettings::every_saved, "delete", false},
    {platform::ProxyStore::gsettings, kGnomeSettings, "gsettings", RestoredSettings::switched_only, "reset", true},
    {platform::ProxyStore::kioslaverc, kKdeSettings, "kde", RestoredSettings::switched_only, "delete", false},
};
static_assert([] {
  for (std::size_t i = 0; i < std::size(kProxyStoreTables); ++i) {
    if (static_cast<std::size_t>(kProxyStoreTables[i].store) != i) return false;
  }
  return true;
}());

constexpr const ProxyStoreTable& store_table(platform::ProxyStore store) {
  return kProxyStoreTables[static_cast<std::size_t>(store)];
}

constexpr bool switch_writes(const ProxySetting& row) { return row.switched.change != SettingChange::kept; }

constexpr bool restore_writes(const ProxyStoreTable& table, const ProxySetting& row) {
  return table.restored == RestoredSettings::every_saved || switch_writes(row);
}

}  // namespace vardel::runtime
