/*
 * Answers questions about the process's surroundings: environment variables, its own executable
 * and the user's data folders, plus paths as text. System strings are UTF-16 and are converted on
 * the way out.
 */
#include "platform/environment.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "platform/windows/text.hpp"

namespace vardel::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  std::wstring wide_name = windows::widen(name);
  // An empty value answers 0 characters too; only a missing variable sets the error.
  SetLastError(ERROR_SUCCESS);
  // Without a buffer the answer counts the terminating null, but the second call's does not: for
  // "abc" it is 4, then 3.
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  SetLastError(ERROR_SUCCESS);
  DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // A value that grew between the two calls does not fit, and is answered as missing. One that
  // became empty sets no error and passes.
  if (written >= size || (written == 0 && GetLastError() != ERROR_SUCCESS)) return std::nullopt;
  value.resize(written);
  return windows::narrow_strict(value);
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(windows::last_error_message());
    // A result that fills the buffer means the path was cut off, so the buffer doubles, from 260
    // to 520 and on, until there is room to spare.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) {
  // Any value other than roaming_app_data gets the local folder.
  const KNOWNFOLDERID& id =
      folder == UserFolder::roaming_app_data ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData;
  PWSTR raw = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(result)) {
    CoTaskMemFree(raw);
    return std::unexpected(windows::error_message(static_cast<DWORD>(result)));
  }
  std::filesystem::path path(raw);
  CoTaskMemFree(raw);
  return path;
}

std::string display_path(const std::filesystem::path& path) {
  // For showing only: replaced characters cannot be turned back into the path.
  return windows::narrow_lossy(path.native());
}

std::string path_as_utf8(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vardel::platform
