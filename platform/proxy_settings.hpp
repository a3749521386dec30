#pragma once
// The current user's desktop proxy settings, as small stores of named values.
//
// Windows, one store (internet_settings): the registry key
//   "Software\Microsoft\Windows\CurrentVersion\Internet Settings" of HKEY_CURRENT_USER.
//   Names are registry value names ("ProxyEnable", "ProxyServer", ...). Numbers are read
//   from REG_DWORD or REG_DWORD_BIG_ENDIAN and written as REG_DWORD; texts are read from
//   REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ (the strings of a multi-string joined by line
//   feeds) and written as REG_SZ. Text lists and flags are not used.
// Linux, two stores:
//   gsettings: the GSettings schema org.gnome.system.proxy, read by GNOME and the
//     programs that follow it. Names are the schema's keys ("mode", "ignore-hosts",
//     "autoconfig-url"); keys of a child schema are written child + "." + key
//     ("http.host", "socks.host"). Numbers are the 'i' keys (ports), texts the 's' and
//     enum keys, text lists the 'as' keys, flags the 'b' keys. A value is the user's
//     own: a key left at its default reads as missing, and removing a key resets it.
//   kioslaverc: KDE Plasma's settings, group [Proxy Settings] of "kioslaverc" in the
//     user's configuration folder ("ProxyType", "httpProxy", "NoProxyFor", ...), all
//     texts, written with kwriteconfig6 (or kwriteconfig5) and read with the matching
//     kreadconfig. Only the user's own file is read and written: a system-wide default
//     is neither copied into it nor hidden by it. Removing a key deletes it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vardel::platform {

enum class ProxyValueKind { number, text, text_list, flag };
using ProxyValue = std::variant<std::uint32_t, std::string, std::vector<std::string>, bool>;

inline ProxyValueKind kind_of(const ProxyValue& value) {
  return static_cast<ProxyValueKind>(value.index());
}

enum class ProxyStore { internet_settings, gsettings, kioslaverc };

// Why the store cannot serve system mode now; nothing when it is there, the desktop
// reads it, and it can be written. Windows: internet_settings is always there.
// Linux gsettings: the schema must be installed and the backend one that other
// programs read: dconf with a reachable session bus, the keyfile backend, or the
// memory backend when GSETTINGS_BACKEND names it; and the keys system mode writes
// must be writable. Linux kioslaverc: a kwriteconfig6/kreadconfig6 or
// kwriteconfig5/kreadconfig5 pair on the search path and a writable configuration
// folder (and file, if there is one).
std::optional<std::string> proxy_store_unavailable(ProxyStore store);

// Whether the session's desktop is KDE Plasma (XDG_CURRENT_DESKTOP names KDE). Always
// false on Windows.
bool desktop_is_kde();

class ProxySettingsStore {
 public:
  class Impl;
  // Opens the store for reading only. The error is the cause.
  static std::expected<ProxySettingsStore, std::string> open_for_reading(ProxyStore store);
  // Opens the store for reading and writing, creating it where the platform allows. On
  // Linux this fails, with proxy_store_unavailable's cause, when the store cannot be
  // written, so that nothing is taken for written that was not.
  static std::expected<ProxySettingsStore, std::string> open_for_writing(ProxyStore store);

  ProxySettingsStore(ProxySettingsStore&&) noexcept;
  ProxySettingsStore& operator=(ProxySettingsStore&&) noexcept;
  ~ProxySettingsStore();

  // The user's value, or nothing when it is missing (Windows: also when it has another
  // type or cannot be read). The error means the store could not be asked at all.
  std::expected<std::optional<ProxyValue>, std::string> read(std::string_view name, ProxyValueKind kind) const;
  // The errors are the cause only; callers put their own prefix in front.
  std::expected<void, std::string> write(std::string_view name, const ProxyValue& value);
  // Windows deletes the value (a missing one counts as deleted); Linux resets a
  // GSettings key to its default and deletes a kioslaverc key.
  std::expected<void, std::string> remove(std::string_view name);
  // An entry that the store reads back changed, so that writing back what was read
  // would not restore it, as the store's file holds it: in kioslaverc an entry with
  // flags after its key, such as "socksProxy[$e]=socks://$SOCKS_HOST 1080", whose value
  // KDE expands like a shell variable on every read. Nothing for any other entry, and
  // in the other stores.
  std::expected<std::optional<std::string>, std::string> read_verbatim(std::string_view name) const;
  // Puts back what read_verbatim answered, byte for byte, in place of the entry's
  // current line (kioslaverc only). The errors are the cause only.
  std::expected<void, std::string> write_verbatim(std::string_view name, std::string_view entry);
  // Tells the system and running programs that the settings changed (Windows:
  // INTERNET_OPTION_SETTINGS_CHANGED then INTERNET_OPTION_REFRESH; GSettings: flushes
  // pending writes to the backend; kioslaverc: KIO's reparseSlaveConfiguration signal
  // on the session bus). Results are ignored.
  void notify_changed();

 private:
  explicit ProxySettingsStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::platform
