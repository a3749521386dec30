#pragma once
// Where Windows says a program is installed.
#include <windows.h>

#include <optional>
#include <string>

namespace vardel::platform::windows {

// The default value of SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\<program>
// under `root` (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE), as UTF-8, with environment
// variables expanded; nothing when it is not registered there.
std::optional<std::string> registered_app_path(HKEY root, const std::wstring& program);

// The known folders FOLDERID_ProgramFilesX86 and FOLDERID_ProgramFiles, as UTF-8.
std::optional<std::string> program_files_x86_folder();
std::optional<std::string> program_files_folder();

}  // namespace vardel::platform::windows
