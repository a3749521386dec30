#pragma once
// The host's own small file in the configuration folder, "desktop-session.json": its
// two preferences and the mark of a run that ended connected. The record files stay
// as they are; this file is the host's alone. Written whole, atomically, like them.
//
//   {
//     "startAtLogin": false,
//     "reconnectAtStart": false,
//     "endedConnected": false
//   }
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vardel::shell::session {

inline constexpr std::string_view kHostPreferencesFile = "desktop-session.json";

struct HostPreferences {
  bool start_at_login = false;
  bool reconnect_at_start = false;
  // Set while connected, cleared when the connection ends in the program's sight: a
  // start that finds it set follows a run that was killed, crashed, logged out or
  // closed while connected.
  bool ended_connected = false;
  friend bool operator==(const HostPreferences&, const HostPreferences&) = default;
};

std::string host_preferences_text(const HostPreferences& preferences);
// Lenient: a missing key keeps its default; a key of the wrong type or text that is
// not a JSON object is an error naming it.
std::expected<HostPreferences, std::string> parse_host_preferences(std::string_view text);

// The file of one configuration folder. Every change is one read-modify-write under a
// lock of this process, so the tray, the commands and the watch lose nothing.
class HostPreferencesFile {
 public:
  explicit HostPreferencesFile(std::filesystem::path config_dir);

  // A missing file gives the defaults; an unreadable or damaged one as well (the
  // error goes to standard error): these are conveniences, never a reason not to start.
  HostPreferences load() const;
  // Applies the change and writes the file when it changed anything.
  std::expected<HostPreferences, std::string> update(const std::function<void(HostPreferences&)>& change);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vardel::shell::session
