#pragma once
// The Windows tools the process layer asks: netstat, tasklist, taskkill and
// powershell. They are always started from the system directory, never found through
// the search path: the application's own folder (a portable folder the user may write
// to) and the current directory come first there, and tunnel mode runs elevated.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.hpp"

namespace vardel::platform {

enum class SystemTool { netstat, tasklist, taskkill, powershell };

// The tool's full path below the system directory (GetSystemDirectoryW):
// "netstat.exe", "tasklist.exe", "taskkill.exe", "WindowsPowerShell\v1.0\powershell.exe".
std::filesystem::path system_tool_path(const std::filesystem::path& system_directory, SystemTool tool);

// The system directory; nothing when the system does not tell.
std::optional<std::filesystem::path> system_directory();

// run_tool with the tool's full path; nothing when the system directory is unknown
// or the tool cannot be started.
std::optional<ToolRun> run_system_tool(SystemTool tool, const std::vector<std::string>& arguments,
                                       ToolOutput output);

}  // namespace vardel::platform
