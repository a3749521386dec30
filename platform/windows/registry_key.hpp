#pragma once
// One open key of the registry, closed on release; text values read, written and
// removed with the system's own error texts.
#include <windows.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace vardel::platform::windows {

class RegistryKey {
 public:
  // The key under the root, created when it is missing.
  static std::expected<RegistryKey, std::string> create(HKEY root, const std::wstring& subkey);
  // The key under the root with the access asked for; nothing when it does not exist.
  static std::expected<std::optional<RegistryKey>, std::string> open_existing(HKEY root, const std::wstring& subkey,
                                                                              REGSAM access = KEY_QUERY_VALUE);

  RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // A REG_SZ value; nothing when it is missing. A value of another type is an error.
  std::expected<std::optional<std::wstring>, std::string> read_text(const std::wstring& name) const;
  std::expected<void, std::string> write_text(const std::wstring& name, const std::wstring& data);
  // Removing a value that is not there succeeds.
  std::expected<void, std::string> remove(const std::wstring& name);

 private:
  explicit RegistryKey(HKEY key) : key_(key) {}
  HKEY key_ = nullptr;
};

}  // namespace vardel::platform::windows
