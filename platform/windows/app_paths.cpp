/*
 * Looks up install locations in the registry and among the shell's known folders, and hands them
 * out as UTF-8. Each lookup answers nothing on failure, without saying why.
 */
#include "platform/windows/app_paths.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows/text.hpp"

namespace vardel::platform::windows {

namespace {

std::optional<std::string> known_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::string> folder;
  if (SUCCEEDED(result)) folder = narrow_strict(raw);
  // Must run after a failed call too; a null pointer is allowed here.
  CoTaskMemFree(raw);
  return folder;
}

}  // namespace

std::optional<std::string> registered_app_path(HKEY root, const std::wstring& program) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + program;
  // REG_SZ, and REG_EXPAND_SZ expanded (which RRF_RT_REG_SZ then admits).
  constexpr DWORD kinds = RRF_RT_REG_SZ;
  DWORD size = 0;
  // The first call only asks for the size, which is in bytes and includes the terminating null.
  if (RegGetValueW(root, key.c_str(), nullptr, kinds, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  // A value that grew since the size was taken no longer fits, and counts as not registered.
  if (RegGetValueW(root, key.c_str(), nullptr, kinds, nullptr, value.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Drops the terminating null, which would otherwise become part of the string.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return narrow_strict(value);
}

std::optional<std::string> program_files_x86_folder() { return known_folder(FOLDERID_ProgramFilesX86); }
std::optional<std::string> program_files_folder() { return known_folder(FOLDERID_ProgramFiles); }

}  // namespace vardel::platform::windows
