#pragma once
// What the store and the runtime need to know about the process and the user's folders.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::platform {

// The variable's value, or nothing when it is unset or not valid text.
std::optional<std::string> environment_variable(std::string_view name);

// Full path of the running executable.
std::expected<std::filesystem::path, std::string> executable_path();

// The per-user folders that hold application data.
// Windows: FOLDERID_RoamingAppData / FOLDERID_LocalAppData.
// Linux: the XDG config home / the XDG data home.
enum class UserFolder { roaming_app_data, local_app_data };
std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder);

// A path as the user reads it: native separators, anything that is not valid
// Unicode replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// A path as UTF-8 text for a configuration file. Linux paths are bytes and pass
// unchanged (a serializer then rejects invalid UTF-8); on Windows the conversion
// throws for text that is not valid Unicode.
std::string path_as_utf8(const std::filesystem::path& path);

}  // namespace vardel::platform
