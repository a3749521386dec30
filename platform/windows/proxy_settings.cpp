// The current user's WinINet proxy settings in the registry.
#include "platform/proxy_settings.hpp"

#include <windows.h>
#include <wininet.h>

#include <cstring>
#include <utility>

#include "platform/windows/text.hpp"

namespace vardel::platform {

namespace {

constexpr const wchar_t* internet_settings_subkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Raw bytes and type of one registry value; nothing when it is missing or unreadable.
struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Asks for the size, then for the data. Another program may write the value in between, so a value
// that has grown is tried again, four attempts in all.
std::optional<RawValue> query_raw(HKEY key, const std::wstring& name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) return std::nullopt;
    RawValue raw{type, std::vector<BYTE>(size)};
    status = RegQueryValueExW(key, name.c_str(), nullptr, &raw.type, raw.data.data(), &size);
    if (status == ERROR_MORE_DATA) continue;  // grew between the two calls
    if (status != ERROR_SUCCESS) return std::nullopt;
    // The value may also have shrunk; size now tells how many bytes were really delivered.
    raw.data.resize(size);
    return raw;
  }
  return std::nullopt;
}

// Assembles the number byte by byte in the order its type names: 01 00 00 00 as REG_DWORD and 00
// 00 00 01 as big-endian both give 1. Data under four bytes or of another type gives nothing.
std::optional<std::uint32_t> decode_number(const RawValue& raw) {
  if (raw.data.size() < 4) return std::nullopt;
  const BYTE* b = raw.data.data();
  if (raw.type == REG_DWORD) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  if (raw.type == REG_DWORD_BIG_ENDIAN) {
    return static_cast<std::uint32_t>(b[3]) | static_cast<std::uint32_t>(b[2]) << 8 |
           static_cast<std::uint32_t>(b[1]) << 16 | static_cast<std::uint32_t>(b[0]) << 24;
  }
  return std::nullopt;
}

// Accepts the three text types and leaves variables in REG_EXPAND_SZ unexpanded.
std::optional<std::string> decode_text(const RawValue& raw) {
  if (raw.type != REG_SZ && raw.type != REG_EXPAND_SZ && raw.type != REG_MULTI_SZ) return std::nullopt;
  // Registry text may come with no closing null or several, so the byte count decides the length
  // and the nulls at the end are then stripped. An odd last byte is dropped.
  std::wstring units(raw.data.size() / sizeof(wchar_t), L'\0');
  if (!units.empty()) std::memcpy(units.data(), raw.data.data(), units.size() * sizeof(wchar_t));
  while (!units.empty() && units.back() == L'\0') units.pop_back();
  if (raw.type == REG_MULTI_SZ) {
    // After the stripping, the nulls left are the separators between strings: a, null, b, null,
    // null becomes a and b with a line break between.
    for (auto& unit : units) {
      if (unit == L'\0') unit = L'\n';
    }
  }
  return windows::narrow_lossy(units);
}

// Registry functions return their error instead of setting the last error, so the status itself is
// turned into the message.
std::string cause(LSTATUS status) { return windows::error_message(static_cast<DWORD>(status)); }

}  // namespace

// Owns the open key and closes it with the store, whichever way the store was opened.
class ProxySettingsStore::Impl {
 public:
  HKEY key = nullptr;
  ~Impl() {
    if (key != nullptr) RegCloseKey(key);
  }
};

namespace {
std::expected<void, std::string> check_store(ProxyStore store) {
  if (store != ProxyStore::internet_settings) return std::unexpected(std::string("not a Windows settings store"));
  return {};
}
}  // namespace

// The sense is reversed here: text means the store can't be used and says why, nothing means that
// it can.
std::optional<std::string> proxy_store_unavailable(ProxyStore store) {
  if (auto known = check_store(store); !known) return known.error();
  return std::nullopt;
}

bool desktop_is_kde() { return false; }

std::expected<ProxySettingsStore, std::string> ProxySettingsStore::open_for_reading(ProxyStore store) {
  if (auto known = check_store(store); !known) return std::unexpected(known.error());
  auto impl = std::make_unique<Impl>();
  // Read access alone, and a missing key is an error here. A store opened this way can't write or
  // remove values; the registry refuses and the caller gets that as an error.
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, internet_settings_subkey, 0, KEY_READ, &impl->key);
  if (status != ERROR_SUCCESS) return std::unexpected(cause(status));
  return ProxySettingsStore(std::move(impl));
}

std::expected<ProxySettingsStore, std::string> ProxySettingsStore::open_for_writing(ProxyStore store) {
  if (auto known = check_store(store); !known) return std::unexpected(known.error());
  auto impl = std::make_unique<Impl>();
  // Creates the key when it is missing and otherwise opens it with its values untouched.
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, internet_settings_subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &impl->key, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(cause(status));
  return ProxySettingsStore(std::move(impl));
}

// These members are defined here because destroying the unique_ptr needs the full Impl. A
// moved-from store holds none, so it may be destroyed or assigned to, but not read or written.
ProxySettingsStore::ProxySettingsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProxySettingsStore::ProxySettingsStore(ProxySettingsStore&&) noexcept = default;
ProxySettingsStore& ProxySettingsStore::operator=(ProxySettingsStore&&) noexcept = default;
ProxySettingsStore::~ProxySettingsStore() = default;

// A value that is missing, of another type or unreadable is absent, never an error.
std::expected<std::optional<ProxyValue>, std::string> ProxySettingsStore::read(std::string_view name,
                                                                               ProxyValueKind kind) const {
  auto raw = query_raw(impl_->key, windows::widen(name));
  if (!raw) return std::optional<ProxyValue>();
  switch (kind) {
    case ProxyValueKind::number:
      if (auto number = decode_number(*raw)) return std::optional<ProxyValue>(*number);
      return std::optional<ProxyValue>();
    case ProxyValueKind::text:
      if (auto text = decode_text(*raw)) return std::optional<ProxyValue>(std::move(*text));
      return std::optional<ProxyValue>();
    // The registry holds no such kinds, so they are absent even when a value has that name.
    case ProxyValueKind::text_list:
    case ProxyValueKind::flag:
      return std::optional<ProxyValue>();
  }
  return std::optional<ProxyValue>();
}

// Replaces the value together with its type: text goes in as REG_SZ, even where REG_EXPAND_SZ or
// REG_MULTI_SZ stood before.
std::expected<void, std::string> ProxySettingsStore::write(std::string_view name, const ProxyValue& value) {
  std::wstring wide_name = windows::widen(name);
  LSTATUS status = ERROR_SUCCESS;
  if (const auto* number = std::get_if<std::uint32_t>(&value)) {
    DWORD data = *number;
    status = RegSetValueExW(impl_->key, wide_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                            sizeof(data));
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    std::wstring wide = windows::widen(*text);
    status = RegSetValueExW(impl_->key, wide_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  } else {
    return std::unexpected(std::string("text lists and flags are not stored in the registry"));
  }
  if (status != ERROR_SUCCESS) return std::unexpected(cause(status));
  return {};
}

std::expected<void, std::string> ProxySettingsStore::remove(std::string_view name) {
  LSTATUS status = RegDeleteValueW(impl_->key, windows::widen(name).c_str());
  // A value that is already gone is the result wanted, so removing twice succeeds.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return std::unexpected(cause(status));
  return {};
}

// The registry gives back every value as written.
std::expected<std::optional<std::string>, std::string> ProxySettingsStore::read_verbatim(std::string_view) const {
  // Absent for all names, which leaves callers with what read() gives.
  return std::optional<std::string>();
}

std::expected<void, std::string> ProxySettingsStore::write_verbatim(std::string_view name, std::string_view) {
  return std::unexpected("no verbatim entry is kept for " + std::string(name));
}

// Tells WinINet that the settings changed and then has it read them again from the registry.
// write() and remove() don't call this, so it belongs after the last change of a group; before it,
// running programs may go on with the old proxy.
void ProxySettingsStore::notify_changed() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace vardel::platform
