/*
 * Reads environment variables, the /proc link of the running program and paths, and turns them
 * into text or folders. Lookups that fail come back as an empty optional or an error text. Folder
 * lookups share one rule: only absolute values are accepted, with HOME as the second choice.
 */
#include "platform/environment.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <glib.h>

#include "platform/linux/glib_handle.hpp"

namespace vardel::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  // getenv needs a terminating zero, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string(value);
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
  // The kernel's link names the executed file whatever argv[0] says.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

namespace {
// XDG base directory: the variable when it holds an absolute path, else HOME + fallback.
std::expected<std::filesystem::path, std::string> xdg_folder(const char* variable, const char* fallback) {
  // An empty or relative value is passed over: with HOME=/home/u and XDG_CONFIG_HOME=conf the
  // config folder is /home/u/.config.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(std::string("neither ") + variable + " nor HOME is set to an absolute path");
  }
  return std::filesystem::path(home) / fallback;
}
}  // namespace

std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) {
  switch (folder) {
    case UserFolder::roaming_app_data: return xdg_folder("XDG_CONFIG_HOME", ".config");
    case UserFolder::local_app_data: return xdg_folder("XDG_DATA_HOME", ".local/share");
  }
  return std::unexpected("unknown folder");
}

std::string display_path(const std::filesystem::path& path) {
  glib::TextPtr valid{g_utf8_make_valid(path.c_str(), -1)};
  return std::string(valid.get());
}

std::string path_as_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace vardel::platform
