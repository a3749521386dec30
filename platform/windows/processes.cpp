/*
 * Runs command line tools to their end and answers questions about processes from system
 * snapshots. run_system_tool finds the system directory, builds the tool's full path there and
 * passes it to run_tool, which starts the child, drains its output and then waits for its exit
 * code. The lineage and descendant searches walk a child-to-parent map taken afresh at each call,
 * so their answers describe one moment and can be out of date when used.
 */
#include "platform/processes.hpp"
#include "platform/windows/system_tools.hpp"

#include <algorithm>
#include <map>

#include "platform/windows/spawn.hpp"
#include "platform/windows/text.hpp"

#include <tlhelp32.h>

namespace vardel::platform {

// Blocks until the tool ends, with no time limit. Nothing is returned when it can't be started or
// its exit code can't be read; a tool that ran and failed still gives a ToolRun with its code.
std::optional<ToolRun> run_tool(std::string_view program, const std::vector<std::string>& arguments,
                                ToolOutput output) {
  windows::Handle read_end;
  windows::Handle write_end;
  if (output == ToolOutput::capture) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) return std::nullopt;
    read_end = windows::Handle(read_raw);
    write_end = windows::Handle(write_raw);
    // Both ends were created inheritable, but the child needs the write end alone.
    SetHandleInformation(read_raw, HANDLE_FLAG_INHERIT, 0);
  }
  windows::Request request;
  request.program = std::string(program);
  request.arguments = arguments;
  request.standard_output = write_end.get();
  auto started = windows::start(request);
  write_end.reset();  // the child holds the only write end now: end of output = end of file
  if (!started) return std::nullopt;

  ToolRun run;
  if (output == ToolOutput::capture) {
    char buffer[4096];
    DWORD count = 0;
    // Output is drained before the wait below. The other way round, a child that filled the pipe
    // would block on writing while this side waited for it to end.
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
      run.output.append(buffer, count);
    }
  }
  WaitForSingleObject(started->process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(started->process.get(), &code)) return std::nullopt;
  run.exit_code = static_cast<int>(code);
  return run;
}

std::filesystem::path system_tool_path(const std::filesystem::path& system_directory, SystemTool tool) {
  switch (tool) {
    case SystemTool::netstat:
      return system_directory / L"netstat.exe";
    case SystemTool::tasklist:
      return system_directory / L"tasklist.exe";
    case SystemTool::taskkill:
      return system_directory / L"taskkill.exe";
    case SystemTool::powershell:
      return system_directory / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  }
  return {};
}

std::optional<std::filesystem::path> system_directory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // On success the length leaves out the null; when the buffer is too small it is the size
    // needed, null included. With 260 units a 19-unit path fits at once; an answer of 300 grows
    // the buffer to 300, and the next call returns 299.
    UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(length);
  }
}

std::optional<ToolRun> run_system_tool(SystemTool tool, const std::vector<std::string>& arguments,
                                       ToolOutput output) {
  auto directory = system_directory();
  if (!directory) return std::nullopt;
  return run_tool(windows::narrow_lossy(system_tool_path(*directory, tool).native()), arguments, output);
}

namespace {
// Each running process with the id of the process that started it.
std::map<DWORD, DWORD> parents_of_all_processes() {
  std::map<DWORD, DWORD> parent_of;
  windows::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return parent_of;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    parent_of[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  return parent_of;
}
}  // namespace

// Gathers children, their children and so on, without the process itself. If 10 started 20 and 20
// started 30, the answer for 10 is 20, 30. A failed snapshot gives an empty list.
std::vector<std::uint32_t> process_descendants(std::uint32_t pid) {
  std::vector<std::uint32_t> found;
  auto parent_of = parents_of_all_processes();
  std::vector<std::uint32_t> pending{pid};
  while (!pending.empty() && found.size() < 100000) {
    std::uint32_t parent = pending.back();
    pending.pop_back();
    for (const auto& [child, its_parent] : parent_of) {
      if (its_parent != parent || child == pid) continue;
      // Reused ids can make the parent links loop; a process already found is not queued again.
      if (std::find(found.begin(), found.end(), child) != found.end()) continue;
      found.push_back(child);
      pending.push_back(child);
    }
  }
  return found;
}

// This process first, then its ancestors, nearest first. The walk stops at a parent that is 0 or
// at a process no longer in the snapshot.
std::vector<std::uint32_t> own_process_lineage() {
  std::vector<std::uint32_t> lineage{GetCurrentProcessId()};
  auto parent_of = parents_of_all_processes();
  // Parent ids may name processes long gone (and their ids reused); listing too many
  // only spares more processes. The bound ends a chain that loops.
  DWORD current = GetCurrentProcessId();
  for (int step = 0; step < 256; ++step) {
    auto found = parent_of.find(current);
    if (found == parent_of.end() || found->second == 0) break;
    current = found->second;
    lineage.push_back(current);
  }
  return lineage;
}

bool process_running(std::uint32_t pid) {
  if (pid == 0) return false;
  windows::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to ask
  DWORD code = 0;
  // An ended process can still be opened while a handle to it remains, so opening it proves
  // nothing and the exit code is asked.
  return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

}  // namespace vardel::platform
