// The parts of the process layer that Windows answers through its tools: netstat
// for listeners, tasklist for image names, taskkill for trees, powershell for
// elevation. Their output is read by the pure readers of tool_output.hpp.
#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "platform/tool_output.hpp"
#include "platform/windows/held_process.hpp"
#include "platform/windows/system_tools.hpp"

namespace vardel::platform {
namespace {

// How long a process ended directly is waited for: the end is immediate, its sockets
// go with it.
constexpr std::chrono::milliseconds kEndWait{5000};

}  // namespace

std::vector<std::uint32_t> pids_listening_on(std::span<const std::uint16_t> ports) {
  if (ports.empty()) return {};
  auto netstat = run_system_tool(SystemTool::netstat, {"-ano", "-p", "tcp"}, ToolOutput::capture);
  if (!netstat || netstat->exit_code != 0) return {};
  return listening_pids_from_netstat(decode_utf8_lossy(netstat->output), ports);
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  auto tasklist = run_system_tool(SystemTool::tasklist, {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"},
                                  ToolOutput::capture);
  if (!tasklist || tasklist->exit_code != 0) return std::nullopt;
  return image_name_from_tasklist(decode_utf8_lossy(tasklist->output));
}

void kill_process_tree(std::uint32_t pid) {
  if (pid == 0) return;
  // Held from before taskkill runs, so that the id cannot pass to another process
  // meanwhile. taskkill may be missing, blocked by policy or refused (Wine's knows no
  // /T); whatever it left running is then ended directly, as this program's own
  // children are.
  auto held = HeldProcess::open(pid);
  run_system_tool(SystemTool::taskkill, {"/PID", std::to_string(pid), "/T", "/F"}, ToolOutput::discard);
  if (held) held->end(kEndWait);
}

bool is_elevated(const std::filesystem::path&) {
  static constexpr const char* kScript =
      "[bool]([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent())."
      "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";
  auto answer =
      run_system_tool(SystemTool::powershell, {"-NoProfile", "-NonInteractive", "-Command", kScript}, ToolOutput::capture);
  return answer && answer->exit_code == 0 && elevation_answer_is_true(decode_utf8_lossy(answer->output));
}

}  // namespace vardel::platform
