#pragma once
// The commands Windows runs for this user at the next login, as values under HKCU:
// the program started hidden at every login (Run), and the one-time repair of the
// proxy settings (RunOnce). The uninstaller removes both by these same names.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::platform::windows {

struct LoginCommand {
  const wchar_t* key;         // under HKEY_CURRENT_USER
  const wchar_t* value_name;
  const wchar_t* argument;    // what the program is given after its path
};

inline constexpr LoginCommand start_at_login{L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Vardel",
                                             L"--hidden"};
// Windows deletes a RunOnce value before it runs its command unless the name starts
// with '!'; then the value goes once the command has run, so a repair that is cut
// short is tried again at the following login.
inline constexpr LoginCommand proxy_repair_at_login{L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                                    L"!Vardel proxy repair", L"--repair-proxy"};

// The value's data: the program's path in quotes (the first token of a CreateProcess
// command line ends at the closing quote, whatever it holds), then the argument.
std::wstring login_command_line(const LoginCommand& command, const std::filesystem::path& program);

// Writes the value for the program, replacing what was there.
std::expected<void, std::string> write_login_command(const LoginCommand& command,
                                                     const std::filesystem::path& program);
// The value's data as it stands, in UTF-8; nothing when there is no such value.
std::expected<std::optional<std::string>, std::string> read_login_command(const LoginCommand& command);
// Removes the value; one that is not there is no error.
std::expected<void, std::string> remove_login_command(const LoginCommand& command);

}  // namespace vardel::platform::windows
