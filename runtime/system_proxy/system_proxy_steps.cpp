/*
 * Turns the rows of a store's table into the ordered steps that switch the proxy on, switch it off
 * or put saved settings back; it only builds the lists and applies nothing. A step carries either
 * a value or, when left empty, a removal, together with the text that introduces a failure. Steps
 * keep the table's order, so the row that turns the proxy on comes first. The table texts are
 * checked at compile time, and the conversion to values relies on that.
 */
#include "runtime/system_proxy/system_proxy_steps.hpp"

#include <algorithm>
#include <charconv>

namespace vardel::runtime {

namespace {

constexpr std::string_view kPortMark = "{port}";

// Whether a written text means a value of the kind: numbers are "{port}" or decimal
// digits that fit 32 bits, flags "true" or "false"; text lists are never written.
constexpr bool means_a_value(SettingKind kind, std::string_view text) {
  switch (kind) {
    case SettingKind::number:
      // Nine digits reach 999999999 at most, which fits 32 bits without parsing; a ten-digit
      // number is refused even where it would fit.
      return text == kPortMark || (!text.empty() && text.size() <= 9 &&
                                   std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }));
    case SettingKind::flag: return text == "true" || text == "false";
    case SettingKind::text: return true;
    case SettingKind::text_list: return false;
  }
  return false;
}

constexpr bool well_formed(const ProxySetting& row) {
  for (const SettingValue& value : {row.switched, row.off}) {
    if (value.change == SettingChange::written && !means_a_value(row.kind, value.text)) return false;
  }
  return true;
}

// A new table needs its own line here, because table_value does not report text it cannot convert.
static_assert(std::ranges::all_of(kRegistrySettings, well_formed));
static_assert(std::ranges::all_of(kGnomeSettings, well_formed));
static_assert(std::ranges::all_of(kKdeSettings, well_formed));

std::string with_port(std::string_view text, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  std::string result;
  std::size_t start = 0;
  for (auto mark = text.find(kPortMark); mark != std::string_view::npos; mark = text.find(kPortMark, start)) {
    result.append(text.substr(start, mark - start)).append(port_text);
    start = mark + kPortMark.size();
  }
  return result.append(text.substr(start));
}

// Without a text of its own, removing http.host from GSettings gives "failed to reset http.host:
// ", while ProxyServer in the registry gives "failed to delete ProxyServer: ".
std::string failure_prefix(const ProxyStoreTable& table, const ProxySetting& row, const SettingValue& value) {
  if (!value.failure.empty()) return std::string(value.failure);
  std::string_view verb = value.change == SettingChange::written ? "set" : table.removal_verb;
  return "failed to " + std::string(verb) + " " + std::string(row.setting) + ": ";
}

SettingStep step_for(const ProxyStoreTable& table, const ProxySetting& row, const SettingValue& value,
                     std::uint16_t port) {
  SettingStep step{row.setting, row.kind, std::nullopt, std::nullopt, failure_prefix(table, row, value)};
  if (value.change == SettingChange::written) step.value = table_value(row.kind, value.text, port);
  return step;
}

}  // namespace

platform::ProxyValue table_value(SettingKind kind, std::string_view text, std::uint16_t port) {
  std::string value = with_port(text, port);
  switch (kind) {
    case SettingKind::number: {
      std::uint32_t number = 0;
      std::from_chars(value.data(), value.data() + value.size(), number);
      return platform::ProxyValue(number);
    }
    case SettingKind::flag: return platform::ProxyValue(value == "true");
    case SettingKind::text: return platform::ProxyValue(std::move(value));
    case SettingKind::text_list: break;
  }
  return platform::ProxyValue(std::vector<std::string>{});
}

// Rows marked kept give no step: GNOME's ten rows yield eight steps, the registry's five yield
// two.
std::vector<SettingStep> switch_on_steps(const ProxyStoreTable& table, std::uint16_t port) {
  std::vector<SettingStep> steps;
  for (const auto& row : table.settings) {
    if (row.switched.change != SettingChange::kept) steps.push_back(step_for(table, row, row.switched, port));
  }
  return steps;
}

std::vector<SettingStep> switch_off_steps(const ProxyStoreTable& table) {
  std::vector<SettingStep> steps;
  for (const auto& row : table.settings) {
    // Port 0 never reaches a setting, since no text in the off columns contains the port mark.
    if (row.off.change != SettingChange::kept) steps.push_back(step_for(table, row, row.off, 0));
  }
  return steps;
}

std::vector<SettingStep> restore_steps(const StoreBackup& saved) {
  const ProxyStoreTable& table = store_table(saved.store);
  const auto& backup = saved.saved;
  std::vector<SettingStep> steps;
  for (std::size_t i = 0; i < table.settings.size(); ++i) {
    const ProxySetting& row = table.settings[i];
    // An unrecorded field gets no step at all, whereas a recorded but empty one gets a removal.
    if (std::ranges::find(backup.unrecorded, i) != backup.unrecorded.end()) continue;
    if (!restore_writes(table, row)) continue;
    const auto& value = i < backup.values.size() ? backup.values[i] : std::nullopt;
    const auto verbatim = backup.verbatim.find(i);
    // A verbatim line counts as setting even when no value was saved. The choice below only picks
    // the verb of the failure text; the empty text passed to set_to is not used.
    const bool sets = value || verbatim != backup.verbatim.end();
    SettingStep step{row.setting, row.kind, value, std::nullopt,
                     failure_prefix(table, row, sets ? set_to("") : kRemoved)};
    if (verbatim != backup.verbatim.end()) step.verbatim = verbatim->second;
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace vardel::runtime
