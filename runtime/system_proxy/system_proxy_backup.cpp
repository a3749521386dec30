/*
 * Translates saved proxy settings into the JSON text of the backup and back, without touching the
 * file system. Encoding builds one ordered object per store and hands it to dump; parsing goes
 * through parse_object, which refuses duplicated keys, and then reads the fields by the store's
 * table. Both directions pair position i of the saved values with row i of the table, so the two
 * must stay in step. Failures, including exceptions the JSON library throws while parsing or
 * dumping, come back as error text.
 */
#include "runtime/system_proxy/system_proxy_backup.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace vardel::runtime {

namespace {

using platform::ProxyStore;
using platform::ProxyValue;
using platform::ProxyValueKind;

// Sits beside the field keys in a store's object, so no table row may use it as its backup key:
// the entries are written last and would replace that field.
constexpr std::string_view kVerbatimMember = "verbatimEntries";
// The Linux file's earlier form held the first seven GNOME settings.
constexpr std::size_t kEarlierGnomeFieldCount = 7;

// The stores with a member of their own in the Linux file, in the file's order.
std::vector<const ProxyStoreTable*> linux_sections() {
  // The pointers lead into the constant table array, so they stay valid for the whole run.
  std::vector<const ProxyStoreTable*> sections;
  for (const auto& table : kProxyStoreTables) {
    if (!table.backup_member.empty()) sections.push_back(&table);
  }
  return sections;
}

// The alternative held decides the JSON type and the row's kind is not consulted. A text saved
// under a number row would be written as a string, which value_from_json then refuses on reading.
nlohmann::ordered_json value_to_json(const ProxyValue& value) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value);
}

// Whether a store's object may carry the verbatim entries: only a Linux file's.
enum class Verbatim { none, kept };

nlohmann::ordered_json store_object(const SystemProxyBackup& backup, std::span<const ProxySetting> fields,
                                    Verbatim verbatim = Verbatim::none) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A list of values shorter than the table gives null for the rest, so the object still carries
    // every key. The conditional yields a temporary copy, which the reference keeps alive for this
    // pass of the loop.
    const auto& value = i < backup.values.size() ? backup.values[i] : std::nullopt;
    object[std::string(fields[i].backup_key)] = value ? value_to_json(*value) : nlohmann::ordered_json(nullptr);
  }
  if (verbatim == Verbatim::kept && !backup.verbatim.empty()) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    // The map is sorted by position, which gives table order; a position beyond the table has no
    // key and is dropped.
    for (const auto& [index, entry] : backup.verbatim) {
      if (index < fields.size()) entries[std::string(fields[index].backup_key)] = entry;
    }
    object[std::string(kVerbatimMember)] = std::move(entries);
  }
  return object;
}

// Dumping throws when a string is not valid UTF-8, for instance when it holds a lone 0xFF byte.
// Such a setting becomes an error here instead of an exception in the caller.
std::expected<std::string, std::string> dump(const nlohmann::ordered_json& object) {
  try {
    return object.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The two layers differ: an error means the JSON is unusable, while success with an empty optional
// means the setting was absent.
std::expected<std::optional<ProxyValue>, std::string> value_from_json(const nlohmann::json& json,
                                                                      const ProxySetting& field) {
  if (json.is_null()) return std::optional<ProxyValue>();
  std::string key(field.backup_key);
  switch (field.kind) {
    case ProxyValueKind::number:
      // The unsigned test turns away -1 and 1.0, and the range test turns away 4294967296; without
      // the latter the cast would wrap that number to 0.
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
      // An empty array gives an empty list, which is a value of its own and not an absent setting.
      for (const auto& item : json) {
        if (!item.is_string()) return std::unexpected(error);
        items.push_back(item.get<std::string>());
      }
      return std::optional<ProxyValue>(std::move(items));
    }
    case ProxyValueKind::flag:
      if (json.is_boolean()) return std::optional<ProxyValue>(json.get<bool>());
      return std::unexpected("invalid value for " + key + ": expected true, false or null");
  }
  return std::unexpected("invalid value for " + key);
}

// The verbatim entries of one store's object: keys that name no field are ignored.
std::expected<std::map<std::size_t, std::string>, std::string> verbatim_from_object(
    const nlohmann::json& object, std::span<const ProxySetting> fields) {
  std::map<std::size_t, std::string> entries;
  auto found = object.find(std::string(kVerbatimMember));
  if (found == object.end() || found->is_null()) return entries;
  const std::string member(kVerbatimMember);
  if (!found->is_object()) return std::unexpected("invalid value for " + member + ": expected an object or null");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto entry = found->find(std::string(fields[i].backup_key));
    if (entry == found->end()) continue;
    // Null is refused for a single entry, although null for the whole member means that there are
    // no entries.
    if (!entry->is_string()) {
      return std::unexpected("invalid value for " + member + "." + std::string(fields[i].backup_key) +
                             ": expected a string");
    }
    entries[i] = entry->get<std::string>();
  }
  return entries;
}

// The fields of one store's object: a missing one is absent.
std::expected<SystemProxyBackup, std::string> backup_from_object(const nlohmann::json& object,
                                                                 std::span<const ProxySetting> fields,
                                                                 Verbatim verbatim = Verbatim::none) {
  SystemProxyBackup backup;
  for (const auto& field : fields) {
    auto found = object.find(std::string(field.backup_key));
    if (found == object.end()) {
      // The empty entry holds the field's place. Were it left out, a file without "proxyServer"
      // would put the value of "proxyOverride" at position 1, where the server belongs.
      backup.values.emplace_back();
      continue;
    }
    auto value = value_from_json(*found, field);
    if (!value) return std::unexpected(value.error());
    backup.values.push_back(std::move(*value));
  }
  // Without Verbatim::kept the member counts as one more unknown key and is ignored.
  if (verbatim == Verbatim::kept) {
    auto entries = verbatim_from_object(object, fields);
    if (!entries) return std::unexpected(entries.error());
    backup.verbatim = std::move(*entries);
  }
  return backup;
}

// Parses a JSON object; a key given twice in the top-level object, or (with the
// section names) in one of those members' objects or in their verbatim entries, is
// an error. nlohmann would keep the last of duplicated keys, so the callback watches
// every key.
std::expected<nlohmann::json, std::string> parse_object(std::string_view text,
                                                        const std::vector<const ProxyStoreTable*>& checked_sections) {
  // One frame per object still open. last_key is the member being read in it, which tells a nested
  // object whose value it is.
  struct Frame {
    bool checked;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> frames;
  std::optional<std::string> duplicate;
  auto watch_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      // The depth decides. In {"gsettings": {"verbatimEntries": {...}}} the outer object is
      // checked because no frame is open, the second because last_key names a section, the third
      // because its parent is checked and last_key is the verbatim member. Deeper objects and
      // those under other keys are not checked.
      bool checked = frames.empty();
      if (frames.size() == 1) {
        for (const auto* section : checked_sections) {
          checked = checked || frames.back().last_key == section->backup_member;
        }
      }
      if (frames.size() == 2) checked = frames.back().checked && frames.back().last_key == kVerbatimMember;
      frames.push_back({checked, {}, {}});
    }
    if (event == Event::object_end && !frames.empty()) frames.pop_back();
    if (event == Event::key && !frames.empty()) {
      auto key = parsed.get<std::string>();
      // Only the first duplicate is kept for the message; parsing goes on, so a later syntax error
      // is reported in its place.
      if (frames.back().checked && !duplicate && !frames.back().keys.insert(key).second) duplicate = key;
      frames.back().last_key = std::move(key);
    }
    // Objects inside an array are not the member's own object. Clearing the key keeps
    // {"gsettings": [{...}]} from having its inner object checked as a section.
    if (event == Event::array_start && !frames.empty()) frames.back().last_key.clear();
    // Returning false would make the parser discard the value.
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
  return document;
}

std::expected<ProxyBackupFile, std::string> parse_linux_file(std::string_view text) {
  const auto sections = linux_sections();
  auto document = parse_object(text, sections);
  if (!document) return std::unexpected(document.error());
  bool sectioned = false;
  // Presence alone counts, even with null: {"gsettings": null} is the sectioned form with nothing
  // saved, not the earlier form.
  for (const auto* section : sections) {
    sectioned = sectioned || document->contains(std::string(section->backup_member));
  }
  ProxyBackupFile file;
  if (!sectioned) {
    // The earlier form: the first GNOME fields at the top level.
    std::span<const ProxySetting> earlier(kGnomeSettings, kEarlierGnomeFieldCount);
    auto saved = backup_from_object(*document, earlier);
    if (!saved) return std::unexpected(saved.error());
    // The table has ten rows, so positions 7, 8 and 9 are filled up and marked unrecorded. The
    // mark matters: an empty value alone would make restore_steps remove those settings.
    for (std::size_t i = kEarlierGnomeFieldCount; i < std::size(kGnomeSettings); ++i) {
      saved->values.emplace_back();
      saved->unrecorded.push_back(i);
    }
    file.stores.push_back({ProxyStore::gsettings, std::move(*saved)});
    return file;
  }
  // Walking the sections and not the document makes the stores come out in table order, however
  // the text orders its members.
  for (const auto* section : sections) {
    const std::string member(section->backup_member);
    auto found = document->find(member);
    if (found == document->end() || found->is_null()) continue;
    if (!found->is_object()) return std::unexpected("invalid value for " + member + ": expected an object or null");
    auto saved = backup_from_object(*found, section->settings, Verbatim::kept);
    if (!saved) return std::unexpected(saved.error());
    file.stores.push_back({section->store, std::move(*saved)});
  }
  return file;
}

}  // namespace

std::expected<std::string, std::string> encode_system_proxy_backup(const SystemProxyBackup& backup,
                                                                   std::span<const ProxySetting> fields) {
  return dump(store_object(backup, fields));
}

// No section names are passed, so duplicates are looked for among the top-level keys only, which
// are the fields themselves.
std::expected<SystemProxyBackup, std::string> parse_system_proxy_backup(std::string_view text,
                                                                        std::span<const ProxySetting> fields) {
  auto document = parse_object(text, {});
  if (!document) return std::unexpected(document.error());
  return backup_from_object(*document, fields);
}

std::expected<std::string, std::string> encode_backup_file(const ProxyBackupFile& file, BackupFileForm form) {
  if (form == BackupFileForm::windows) {
    // This form has no member naming a store, so a second store or a different one could not be
    // told apart on reading.
    if (file.stores.size() != 1 || file.stores.front().store != ProxyStore::internet_settings) {
      return std::unexpected(std::string("the Windows backup holds the internet settings alone"));
    }
    return encode_system_proxy_backup(file.stores.front().saved, kRegistrySettings);
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& entry : file.stores) {
    const ProxyStoreTable& table = store_table(entry.store);
    if (table.backup_member.empty()) return std::unexpected(std::string("not a Linux settings store"));
    // Assigned by name, so a store should appear once in the list; a second entry would replace
    // the first.
    object[std::string(table.backup_member)] = store_object(entry.saved, table.settings, Verbatim::kept);
  }
  return dump(object);
}

std::expected<ProxyBackupFile, std::string> parse_backup_file(std::string_view text, BackupFileForm form) {
  if (form == BackupFileForm::linux) return parse_linux_file(text);
  auto saved = parse_system_proxy_backup(text, kRegistrySettings);
  if (!saved) return std::unexpected(saved.error());
  // The text does not name its store, so the form alone decides that these are the internet
  // settings.
  return ProxyBackupFile{{{ProxyStore::internet_settings, std::move(*saved)}}};
}

}  // namespace vardel::runtime
