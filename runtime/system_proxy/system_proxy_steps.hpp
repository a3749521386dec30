#pragma once
// The writes system mode makes to one settings store, planned from the store's table
// (system_proxy_settings.hpp) and, for a restore, from the saved settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy_settings.hpp"
#include "runtime/system_proxy/system_proxy_backup.hpp"
#include "runtime/system_proxy/system_proxy_settings.hpp"

namespace vardel::runtime {

// One write: a value to set (or, when empty, to remove), or the setting's entry to put
// back as the store's file held it; and the text put in front of the cause when it fails.
struct SettingStep {
  std::string_view setting;
  SettingKind kind;
  std::optional<platform::ProxyValue> value;
  std::optional<std::string> verbatim;
  std::string failure_prefix;
  friend bool operator==(const SettingStep&, const SettingStep&) = default;
};

// The value a written table text stands for, with `port` in place of "{port}".
platform::ProxyValue table_value(SettingKind kind, std::string_view text, std::uint16_t port);

// Switching the proxy on: every setting with a value while switched, in table order.
std::vector<SettingStep> switch_on_steps(const ProxyStoreTable& table, std::uint16_t port);

// Switching the proxy off without a backup: every setting with an off value.
std::vector<SettingStep> switch_off_steps(const ProxyStoreTable& table);

// Putting back one store's saved settings, those the store's restore covers and the
// file records: a saved value is set (or its verbatim entry put back), an absent one
// removed.
std::vector<SettingStep> restore_steps(const StoreBackup& saved);

}  // namespace vardel::runtime
