/*
 * Writes, removes and looks up the desktop entries that make the session run the program at login,
 * one to start it hidden and one to repair the proxy settings. Writing goes from the running
 * executable's path to a list of arguments, then to the entry's text, then to a file in the
 * autostart folder. The arguments pass through two layers of escaping, first as parts of a command
 * line and then as a string value, and that order matters.
 */
#include "shell/session/linux/autostart.hpp"

#include <glib.h>

#include <system_error>

#include "common/environment_flag.hpp"
#include "platform/environment.hpp"
#include "store/file_io.hpp"

namespace vardel::shell::session {

namespace fs = std::filesystem;

std::string_view autostart_file_name(AutostartEntry entry) {
  return entry == AutostartEntry::start_at_login ? "app.vardel.desktop.desktop"
                                                  : "app.vardel.desktop-repair-proxy.desktop";
}

std::string exec_argument(std::string_view argument) {
  // The characters a desktop entry's Exec key reserves (freedesktop.org desktop entries).
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted too; bare, it would vanish from the command line.
  const bool quoted = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string text;
  if (quoted) text.push_back('"');
  for (char c : argument) {
    // Inside double quotes these four characters keep a special meaning, so each gets a backslash;
    // the other reserved ones need only the quotes.
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) text.push_back('\\');
    // A single percent sign starts a field code in Exec, so it is doubled whether quoted or not:
    // `/opt/a b%` becomes `"/opt/a b%%"`.
    if (c == '%') text.push_back('%');
    text.push_back(c);
  }
  if (quoted) text.push_back('"');
  return text;
}

std::vector<std::string> autostart_command(AutostartEntry entry, const fs::path& executable, bool portable_forced) {
  std::vector<std::string> command;
  // The session that runs the entry need not have this variable set, so `env` sets it: `env
  // VARDEL_PORTABLE=1 PROGRAM --hidden`.
  if (portable_forced) command = {"env", "VARDEL_PORTABLE=1"};
  command.push_back(executable.string());
  command.emplace_back(entry == AutostartEntry::start_at_login ? "--hidden" : "--repair-proxy");
  return command;
}

namespace {

// A string value of a desktop entry: backslashes and line breaks escaped.
std::string entry_value(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else {
      value.push_back(c);
    }
  }
  return value;
}

}  // namespace

std::string autostart_entry_text(AutostartEntry entry, const std::vector<std::string>& command) {
  std::string exec;
  for (const auto& argument : command) {
    // exec is empty only before the first argument, since even an empty argument yields a pair of
    // quotes.
    if (!exec.empty()) exec.push_back(' ');
    exec += exec_argument(argument);
  }
  const bool login = entry == AutostartEntry::start_at_login;
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += login ? "Name=Vardel\nComment=Start Vardel in the tray at login\n"
                : "Name=Vardel proxy repair\nComment=Put back the proxy settings if Vardel ended while it had "
                  "switched them\n";
  // The second layer goes over the finished command line. A backslash in an argument is doubled by
  // exec_argument() and again here, so one becomes four in the file, and a reader undoing both
  // layers gets one back.
  text += "Exec=" + entry_value(exec) + "\n";
  text += "Icon=app.vardel.desktop\nTerminal=false\n";
  if (!login) text += "NoDisplay=true\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// GLib owns the returned string, which must not be freed; the path keeps its own copy.
fs::path autostart_folder() { return fs::path(g_get_user_config_dir()) / "autostart"; }

fs::path autostart_path(AutostartEntry entry) { return autostart_folder() / autostart_file_name(entry); }

std::expected<void, std::string> write_autostart_entry(AutostartEntry entry) {
  auto executable = platform::executable_path();
  // The path is fixed at the time of writing, so a program that has moved needs its entry written
  // again.
  if (!executable) return std::unexpected("cannot find the running program: " + executable.error());
  const bool forced = common::environment_flag_on(platform::environment_variable("VARDEL_PORTABLE"));
  const auto text = autostart_entry_text(entry, autostart_command(entry, *executable, forced));
  std::error_code error;
  // A folder that already exists is no error here.
  fs::create_directories(autostart_folder(), error);
  if (error) return std::unexpected("failed to create " + autostart_folder().string() + ": " + error.message());
  auto written = store::write_file_atomically(autostart_path(entry), text);
  if (!written) return std::unexpected("failed to write " + autostart_path(entry).string() + ": " + written.error());
  return {};
}

std::expected<void, std::string> remove_autostart_entry(AutostartEntry entry) {
  std::error_code error;
  // Removing an entry that is not there succeeds: fs::remove sets no error for a missing file.
  fs::remove(autostart_path(entry), error);
  if (error) return std::unexpected("failed to remove " + autostart_path(entry).string() + ": " + error.message());
  return {};
}

bool autostart_entry_exists(AutostartEntry entry) {
  std::error_code error;
  // A check that fails reads as no entry, as the error is dropped.
  return fs::exists(autostart_path(entry), error);
}

}  // namespace vardel::shell::session
