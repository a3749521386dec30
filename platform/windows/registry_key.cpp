/*
 * Owns an open registry key and reads, writes and deletes its text values. The two static
 * functions wrap the raw HKEY in an object, and a move leaves null in its source, so the handle is
 * closed only once. Failures come back as text from cause(), while a missing key or value is kept
 * apart from an error.
 */
#include "platform/windows/registry_key.hpp"

#include <vector>

#include "platform/windows/text.hpp"

namespace vardel::platform::windows {

namespace {

std::string cause(LSTATUS status) { return error_message(static_cast<DWORD>(status)); }

}  // namespace

std::expected<RegistryKey, std::string> RegistryKey::create(HKEY root, const std::wstring& subkey) {
  HKEY key = nullptr;
  // These two rights cover the reads, writes and deletes of values below.
  const LSTATUS status = RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(cause(status));
  return RegistryKey(key);
}

std::expected<std::optional<RegistryKey>, std::string> RegistryKey::open_existing(HKEY root,
                                                                                  const std::wstring& subkey,
                                                                                  REGSAM access) {
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(root, subkey.c_str(), 0, access, &key);
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<RegistryKey>();
  if (status != ERROR_SUCCESS) return std::unexpected(cause(status));
  return std::optional<RegistryKey>(RegistryKey(key));
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    // The key held so far would leak if it were overwritten without this; the test above keeps a
    // self-move from closing the key.
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

RegistryKey::~RegistryKey() {
  if (key_ != nullptr) RegCloseKey(key_);
}

std::expected<std::optional<std::wstring>, std::string> RegistryKey::read_text(const std::wstring& name) const {
  // Size and data come from two calls, so a value that grows in between starts over with a fresh
  // size, four attempts in all.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key_, name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::wstring>();
    if (status != ERROR_SUCCESS) return std::unexpected(cause(status));
    if (type != REG_SZ) return std::unexpected("the value is of registry type " + std::to_string(type) + ", not text");
    // size counts bytes: "abc" stored with its NUL has 8, which gives 8 / 2 + 1 = 5 units.
    std::vector<wchar_t> units(size / sizeof(wchar_t) + 1, L'\0');
    status = RegQueryValueExW(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(units.data()), &size);
    if (status == ERROR_MORE_DATA) continue;  // it grew between the two calls
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::wstring>();
    if (status != ERROR_SUCCESS) return std::unexpected(cause(status));
    // Stored text may lack its NUL or carry several, so the string is built by length and trailing
    // NULs are stripped: 4 units become "abc".
    std::wstring text(units.data(), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return std::optional<std::wstring>(std::move(text));
  }
  return std::unexpected(std::string("the value kept changing while it was read"));
}

std::expected<void, std::string> RegistryKey::write_text(const std::wstring& name, const std::wstring& data) {
  // The size is in bytes and includes the NUL: (3 + 1) * 2 = 8 for "abc".
  const LSTATUS status = RegSetValueExW(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return std::unexpected(cause(status));
  return {};
}

std::expected<void, std::string> RegistryKey::remove(const std::wstring& name) {
  const LSTATUS status = RegDeleteValueW(key_, name.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return std::unexpected(cause(status));
  return {};
}

}  // namespace vardel::platform::windows
