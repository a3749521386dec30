/*
 * Turns the preferences into JSON and back, and guards the file that holds them. One table of keys
 * and members drives both directions, so a new preference needs a member and a row there. load()
 * and update() both go through read_preferences() under one lock, and update() keeps it until the
 * new text is written.
 */
#include "shell/session/host_preferences.hpp"

#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "store/file_io.hpp"

namespace vardel::shell::session {

namespace {

// One lock for the whole process, not one per object, so two HostPreferencesFile objects on the
// same path also take turns.
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

struct Field {
  const char* key;
  bool HostPreferences::*member;
};
constexpr Field kFields[] = {
    {"startAtLogin", &HostPreferences::start_at_login},
    {"reconnectAtStart", &HostPreferences::reconnect_at_start},
    {"endedConnected", &HostPreferences::ended_connected},
};

}  // namespace

std::string host_preferences_text(const HostPreferences& preferences) {
  // The ordered type keeps the table's order in the file; the plain json type would sort the keys
  // and put endedConnected first.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& field : kFields) j[field.key] = preferences.*field.member;
  return j.dump(2);
}

std::expected<HostPreferences, std::string> parse_host_preferences(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  HostPreferences preferences;
  for (const auto& field : kFields) {
    auto it = j.find(field.key);
    if (it == j.end()) continue;
    // Numbers are not converted: `"startAtLogin": 1` fails the whole parse, and read_preferences()
    // then gives defaults for the other keys too.
    if (!it->is_boolean()) return std::unexpected(std::string("invalid type for `") + field.key + "`: expected a boolean");
    preferences.*field.member = it->get<bool>();
  }
  return preferences;
}

HostPreferencesFile::HostPreferencesFile(std::filesystem::path config_dir)
    : path_(std::move(config_dir) / kHostPreferencesFile) {}

namespace {

HostPreferences read_preferences(const std::filesystem::path& path) {
  // With the error code, a failing check does not throw; it counts as a missing file and gives the
  // defaults without a message.
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return {};
  auto text = store::read_whole_file(path);
  if (!text) {
    std::cerr << "desktop-shell: failed to read " << path.string() << ": " << text.error() << std::endl;
    return {};
  }
  auto preferences = parse_host_preferences(*text);
  if (!preferences) {
    std::cerr << "desktop-shell: failed to parse " << path.string() << ": " << preferences.error() << std::endl;
    return {};
  }
  return *preferences;
}

}  // namespace

HostPreferences HostPreferencesFile::load() const {
  std::lock_guard hold{file_lock()};
  return read_preferences(path_);
}

std::expected<HostPreferences, std::string> HostPreferencesFile::update(
    const std::function<void(HostPreferences&)>& change) {
  std::lock_guard hold{file_lock()};
  const HostPreferences before = read_preferences(path_);
  HostPreferences after = before;
  // Runs with the lock held, and the mutex is not recursive: `change` must not call load() or
  // update().
  change(after);
  std::error_code missing;
  // An unchanged result still creates a missing file: setting start_at_login to false on a first
  // run equals the defaults, yet the file gets written.
  if (after == before && std::filesystem::exists(path_, missing)) return after;
  if (auto written = store::write_file_atomically(path_, host_preferences_text(after)); !written) {
    return std::unexpected("failed to write " + path_.string() + ": " + written.error());
  }
  return after;
}

}  // namespace vardel::shell::session
