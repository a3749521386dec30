#pragma once
// The current user's desktop proxy settings, as a small store of named values.
//
// Windows: the registry key "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
//   of HKEY_CURRENT_USER. Names are registry value names ("ProxyEnable", "ProxyServer", ...).
//   Numbers are read from REG_DWORD or REG_DWORD_BIG_ENDIAN and written as REG_DWORD;
//   texts are read from REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ (the strings of a
//   multi-string joined by line feeds) and written as REG_SZ. Text lists are not used.
// Linux: the GSettings schema org.gnome.system.proxy. Names are the schema's keys
//   ("mode", "ignore-hosts", "autoconfig-url"); keys of a child schema are written
//   child + "." + key ("http.host", "https.port"). Numbers are the 'i' keys (ports),
//   texts the 's' and enum keys, text lists the 'as' keys.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vardel::platform {

enum class ProxyValueKind { number, text, text_list };
using ProxyValue = std::variant<std::uint32_t, std::string, std::vector<std::string>>;

inline ProxyValueKind kind_of(const ProxyValue& value) {
  return static_cast<ProxyValueKind>(value.index());
}

// Whether this machine has a proxy-settings store at all (always on Windows; on Linux
// exactly when the org.gnome.system.proxy schema is installed).
bool proxy_settings_supported();

class ProxySettingsStore {
 public:
  class Impl;
  // Opens the store for reading only. The error is the operating system's cause.
  static std::expected<ProxySettingsStore, std::string> open_for_reading();
  // Opens the store for reading and writing, creating it where the platform allows.
  static std::expected<ProxySettingsStore, std::string> open_for_writing();

  ProxySettingsStore(ProxySettingsStore&&) noexcept;
  ProxySettingsStore& operator=(ProxySettingsStore&&) noexcept;
  ~ProxySettingsStore();

  // The value, or nothing when it is missing, of another type, or cannot be read.
  std::optional<ProxyValue> read(std::string_view name, ProxyValueKind kind) const;
  // The errors are the cause only; callers put their own prefix in front.
  std::expected<void, std::string> write(std::string_view name, const ProxyValue& value);
  // Windows deletes the value (a missing one counts as deleted); Linux resets the key
  // to the schema's default.
  std::expected<void, std::string> remove(std::string_view name);
  // Tells the system and running programs that the settings changed (Windows:
  // INTERNET_OPTION_SETTINGS_CHANGED then INTERNET_OPTION_REFRESH; Linux: flushes
  // pending writes to the backend). Results are ignored.
  void notify_changed();

 private:
  explicit ProxySettingsStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::platform
