/*
 * Switches the user's proxy settings to a local port and back, with a backup file in the runtime
 * directory carrying the earlier settings from one call to the other. Enabling saves the settings
 * when no backup exists, then turns the port into a list of steps and applies them in order.
 * Restoring turns the parsed backup into the same kind of list, or uses fixed switch-off steps
 * without one. Saved values are matched to the platform's field table by position, so both must
 * keep the same order. The backup has to be complete before the first setting changes, and may go
 * once the last one is back.
 */
#include "runtime/system_proxy.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "store/file_io.hpp"

namespace vardel::runtime {

namespace {

using platform::ProxySettingsStore;
using platform::ProxyValue;
using platform::ProxyValueKind;

// One step of switching the proxy: a value to write (or, when empty, to remove) and
// the text put in front of the cause when it fails.
struct SettingStep {
  std::string setting;
  std::optional<ProxyValue> value;
  std::string failure_prefix;
};

#if defined(_WIN32)
// Used in failure texts alone, so that a step without a value is described by what removal means
// for this backend.
constexpr std::string_view kRemoveVerb = "delete";

std::vector<SettingStep> switch_on_steps(std::uint16_t port) {
  std::string server = "http=127.0.0.1:" + std::to_string(port) + ";https=127.0.0.1:" + std::to_string(port);
  return {
      {"ProxyEnable", ProxyValue(std::uint32_t{1}), "failed to enable proxy: "},
      {"ProxyServer", ProxyValue(std::move(server)), "failed to write proxy server: "},
  };
}

// Used when there is no backup to restore from. The override, auto-config and auto-detect values
// are left alone, since switch_on_steps does not write them either.
std::vector<SettingStep> switch_off_steps() {
  return {
      {"ProxyEnable", ProxyValue(std::uint32_t{0}), "failed to set ProxyEnable: "},
      {"ProxyServer", std::nullopt, "failed to delete ProxyServer: "},
  };
}
#else
constexpr std::string_view kRemoveVerb = "reset";

// The port is widened to 32 bits because that is the number type a ProxyValue holds. The four host
// and port steps share one failure prefix, so what went wrong has to come from the store's own
// error text.
std::vector<SettingStep> switch_on_steps(std::uint16_t port) {
  const std::string server_failure = "failed to write proxy server: ";
  return {
      {"mode", ProxyValue(std::string("manual")), "failed to enable proxy: "},
      {"http.host", ProxyValue(std::string("127.0.0.1")), server_failure},
      {"http.port", ProxyValue(std::uint32_t{port}), server_failure},
      {"https.host", ProxyValue(std::string("127.0.0.1")), server_failure},
      {"https.port", ProxyValue(std::uint32_t{port}), server_failure},
  };
}

// Changing the mode is enough to stop using the proxy; the host and port keys keep what they hold.
std::vector<SettingStep> switch_off_steps() {
  return {{"mode", ProxyValue(std::string("none")), "failed to set mode: "}};
}
#endif

// Builds one step per row of the platform's table, pairing row i with backup.values[i]. A saved
// value becomes a write and an empty entry a removal: with no saved ProxyServer on Windows, the
// step removes it and its prefix reads "failed to delete ProxyServer: ".
std::vector<SettingStep> restore_steps(const SystemProxyBackup& backup) {
  std::vector<SettingStep> steps;
  for (std::size_t i = 0; i < kSystemProxyBackupFields.size(); ++i) {
    const auto& field = kSystemProxyBackupFields[i];
    // A list shorter than the table counts as absent values at its end. The conditional yields a
    // temporary copy, which the reference keeps alive for this pass of the loop.
    const auto& value = i < backup.values.size() ? backup.values[i] : std::nullopt;
    std::string setting(field.setting);
    std::string prefix = value ? "failed to set " + setting + ": "
                               : "failed to " + std::string(kRemoveVerb) + " " + setting + ": ";
    // The prefix is built before this line because setting is moved from here.
    steps.push_back({std::move(setting), value, std::move(prefix)});
  }
  return steps;
}

// Runs the steps in list order and returns at the first failure, so later steps are not tried and
// earlier ones stay written. Callers rely on the backup file, not on a rollback, to recover.
std::expected<void, std::string> apply_steps(ProxySettingsStore& store, const std::vector<SettingStep>& steps) {
  for (const auto& step : steps) {
    auto done = step.value ? store.write(step.setting, *step.value) : store.remove(step.setting);
    if (!done) return std::unexpected(step.failure_prefix + done.error());
  }
  return {};
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// Decodes each sequence and checks the resulting code point, not just the byte pattern. For C3 A9
// the lead byte gives length 2 and payload 3, and the next byte makes (3 << 6) | 0x29 = 0xE9,
// which is accepted.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length. 0 marks a byte that cannot start a sequence, such
    // as a stray continuation byte.
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    // The bounds test comes before the inner loop, which reads up to length - 1 bytes further; a
    // sequence cut off at the end of the text is refused here.
    if (length == 0 || i + length > text.size()) return false;
    // The shifted mask drops the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    std::uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length: the lowest code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong. Surrogates and values past 0x10FFFF fail on the same
    // line.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Opens in binary mode so that the bytes reach the UTF-8 check and the parser without newline
// translation.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_text(errno));
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errno_text(errno));
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

nlohmann::ordered_json value_to_json(const ProxyValue& value) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value);
}

// An empty optional is a success that means "absent", while a value of the wrong type is an error
// that names the backup key. Callers must keep the two apart, since an absent value leads to a
// removal on restore.
std::expected<std::optional<ProxyValue>, std::string> value_from_json(const nlohmann::json& json,
                                                                      const ProxyBackupField& field) {
  if (json.is_null()) return std::optional<ProxyValue>();
  std::string key(field.backup_key);
  switch (field.kind) {
    case ProxyValueKind::number:
      // The type test runs first, so -1 and 80.0 are refused before any conversion. The range test
      // then accepts 4294967295 and refuses 4294967296, which the cast would otherwise wrap to 0.
      if (json.is_number_unsigned() && json.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return std::optional<ProxyValue>(static_cast<std::uint32_t>(json.get<std::uint64_t>()));
      }
      return std::unexpected("invalid value for " + key + ": expected an unsigned 32-bit number or null");
    case ProxyValueKind::text:
      if (json.is_string()) return std::optional<ProxyValue>(json.get<std::string>());
      return std::unexpected("invalid value for " + key + ": expected a string or null");
    case ProxyValueKind::text_list: {
      auto error = "invalid value for " + key + ": expected an array of strings or null";
      if (!json.is_array()) return std::unexpected(error);
      std::vector<std::string> items;
      // One item that is not a string refuses the whole list. An empty array passes and gives an
      // empty list, which is a value and not the same as absent.
      for (const auto& item : json) {
        if (!item.is_string()) return std::unexpected(error);
        items.push_back(item.get<std::string>());
      }
      return std::optional<ProxyValue>(std::move(items));
    }
  }
  return std::unexpected("invalid value for " + key);
}

// Reads the whole table before it writes anything, so a failure while reading or encoding leaves
// no new backup file. The caller checks that none exists yet.
std::expected<void, std::string> take_backup(const std::filesystem::path& backup_path) {
  auto store = ProxySettingsStore::open_for_reading();
  if (!store) return std::unexpected("failed to read internet settings: " + store.error());
  SystemProxyBackup backup;
  // Every field adds one entry, even when the setting is absent, so that positions keep matching
  // the table.
  for (const auto& field : kSystemProxyBackupFields) backup.values.push_back(store->read(field.setting, field.kind));
  auto text = encode_system_proxy_backup(backup, kSystemProxyBackupFields);
  if (!text) return std::unexpected("failed to serialize proxy backup: " + text.error());
  // Written through a temporary file and a rename, so that a crash in the middle never
  // leaves a cut-off backup that could not be restored.
  if (auto written = store::write_file_atomically(backup_path, *text); !written) {
    return std::unexpected("failed to write proxy backup: " + written.error());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> encode_system_proxy_backup(const SystemProxyBackup& backup,
                                                                   std::span<const ProxyBackupField> fields) {
  // The ordered JSON type keeps insertion order, which is what puts the keys in table order in the
  // file.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& value = i < backup.values.size() ? backup.values[i] : std::nullopt;
    object[std::string(fields[i].backup_key)] = value ? value_to_json(*value) : nlohmann::ordered_json(nullptr);
  }
  try {
    // dump throws when a string is not valid UTF-8, which a setting read from the system might not
    // be; the catch turns that into an ordinary error result.
    return object.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Parses the text while watching for repeated keys, then looks up each table field by name.
// Because the loop follows the table and not the document, the result has one entry per field in
// table order, whatever the order in the file.
std::expected<SystemProxyBackup, std::string> parse_system_proxy_backup(std::string_view text,
                                                                        std::span<const ProxyBackupField> fields) {
  // nlohmann keeps the last of duplicated keys; the callback sees every key of the
  // top-level object so that a duplicate can be refused.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // Keeps a stack with one key set per open object, so keys are compared at depth one and nested
  // objects may repeat theirs. For {"a":1,"a":2} the second insert fails and duplicate becomes
  // "a"; the first duplicate found is the one reported.
  auto watch_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == Event::key && open_objects.size() == 1 && !duplicate) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) duplicate = key;
    }
    // Returning false would drop the value from the parsed document.
    return true;
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.begin(), text.end(), watch_keys);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (duplicate) return std::unexpected("duplicate field " + *duplicate);
  if (!document.is_object()) return std::unexpected(std::string("expected a JSON object"));
  SystemProxyBackup backup;
  for (const auto& field : fields) {
    auto found = document.find(std::string(field.backup_key));
    if (found == document.end()) {
      // The empty entry holds the field's position; skipping it would shift every later value onto
      // the wrong setting.
      backup.values.emplace_back();
      continue;
    }
    auto value = value_from_json(*found, field);
    if (!value) return std::unexpected(value.error());
    backup.values.push_back(std::move(*value));
  }
  return backup;
}

bool system_proxy_supported() { return platform::proxy_settings_supported(); }

std::filesystem::path system_proxy_backup_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kSystemProxyBackupFile;
}

// The error_code overload does not throw; a lookup that fails answers false.
bool system_proxy_backup_exists(const std::filesystem::path& runtime_dir) {
  std::error_code error;
  return std::filesystem::exists(system_proxy_backup_path(runtime_dir), error);
}

// Calling this again while switched keeps the first backup: after port 8080 and then 9090, the
// file still holds the settings from before 8080.
std::expected<void, std::string> enable_system_proxy(const std::filesystem::path& runtime_dir,
                                                     std::uint16_t http_port) {
  // The backup has to come before the first write, or it would record the switched values as the
  // user's own.
  if (!system_proxy_backup_exists(runtime_dir)) {
    if (auto taken = take_backup(system_proxy_backup_path(runtime_dir)); !taken) return taken;
  }
  auto store = ProxySettingsStore::open_for_writing();
  if (!store) return std::unexpected("failed to open internet settings: " + store.error());
  if (auto switched = apply_steps(*store, switch_on_steps(http_port)); !switched) return switched;
  // Announced once, after all steps are written, so that listeners are not told of a half-switched
  // state.
  store->notify_changed();
  return {};
}

// Reads and parses the backup before opening the store for writing, so a damaged file ends the
// call with the settings untouched.
std::expected<void, std::string> restore_system_proxy(const std::filesystem::path& runtime_dir) {
  const auto backup_path = system_proxy_backup_path(runtime_dir);
  std::optional<SystemProxyBackup> backup;
  if (system_proxy_backup_exists(runtime_dir)) {
    auto text = read_text_file(backup_path);
    if (!text) return std::unexpected("failed to read proxy backup: " + text.error());
    auto parsed = parse_system_proxy_backup(*text, kSystemProxyBackupFields);
    if (!parsed) return std::unexpected("failed to parse proxy backup: " + parsed.error());
    backup = std::move(*parsed);
  }
  auto store = ProxySettingsStore::open_for_writing();
  if (!store) return std::unexpected("failed to open internet settings: " + store.error());
  auto steps = backup ? restore_steps(*backup) : switch_off_steps();
  // Returning here skips the deletion below, which is what lets a later call try again from the
  // same file.
  if (auto applied = apply_steps(*store, steps); !applied) return applied;
  if (backup) {
    std::error_code ignored;
    std::filesystem::remove(backup_path, ignored);
  }
  store->notify_changed();
  return {};
}

}  // namespace vardel::runtime
