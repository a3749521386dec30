/*
 * Keeps login commands as text values in the current user's registry. Writing creates the key
 * where needed, while reading and removing open what exists and take a missing key for a missing
 * value. Failures come back as the registry layer's message.
 */
#include "platform/windows/login_commands.hpp"

#include "platform/windows/command_line.hpp"
#include "platform/windows/registry_key.hpp"
#include "platform/windows/text.hpp"

namespace vardel::platform::windows {

std::wstring login_command_line(const LoginCommand& command, const std::filesystem::path& program) {
  return L"\"" + program.wstring() + L"\" " + quote_argument(command.argument);
}

std::expected<void, std::string> write_login_command(const LoginCommand& command,
                                                     const std::filesystem::path& program) {
  auto key = RegistryKey::create(HKEY_CURRENT_USER, command.key);
  if (!key) return std::unexpected(key.error());
  return key->write_text(command.value_name, login_command_line(command, program));
}

std::expected<std::optional<std::string>, std::string> read_login_command(const LoginCommand& command) {
  auto key = RegistryKey::open_existing(HKEY_CURRENT_USER, command.key);
  if (!key) return std::unexpected(key.error());
  // The outer result tells whether the registry could be asked, the inner optional whether there
  // is a value.
  if (!*key) return std::optional<std::string>();
  auto data = (*key)->read_text(command.value_name);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::optional<std::string>();
  return std::optional<std::string>(narrow_lossy(**data));
}

std::expected<void, std::string> remove_login_command(const LoginCommand& command) {
  // Deleting a value needs no more than the right to set values.
  auto key = RegistryKey::open_existing(HKEY_CURRENT_USER, command.key, KEY_SET_VALUE);
  if (!key) return std::unexpected(key.error());
  if (!*key) return {};
  return (*key)->remove(command.value_name);
}

}  // namespace vardel::platform::windows
