#pragma once
// Processes and ports as the runtime sees them: run a tool, find who listens where,
// end a whole process tree, and ask whether this process may change the network.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::platform {

// A finished tool run: its exit code and, when captured, its standard output (raw bytes).
struct ToolRun {
  int exit_code = -1;
  std::string output;
};

enum class ToolOutput { capture, discard };

// Runs a tool found through the search path with each argument passed as is,
// standard input and error on the null device, no console window, and waits for
// it. Captured output is read to its end before the exit code is taken. Nothing
// when it cannot be started.
std::optional<ToolRun> run_tool(std::string_view program, const std::vector<std::string>& arguments,
                                ToolOutput output);

#if !defined(_WIN32)
// The system's own answers where it gives them directly. (The Windows build asks
// netstat, tasklist, taskkill and powershell through run_tool instead.)

// Pids of the processes that hold a listening TCP socket (IPv4 or IPv6) on one of
// the ports, in order of first appearance; each pid once.
std::vector<std::uint32_t> pids_listening_on(std::span<const std::uint16_t> ports);

// Base name of the process's executable; nothing when it cannot be read.
std::optional<std::string> process_image_name(std::uint32_t pid);

// Kills (SIGKILL) the process, its process group and every descendant. Errors are
// ignored. Pid 0, pids beyond the system's range and this process itself are left alone.
void kill_process_tree(std::uint32_t pid);

// Kills (SIGKILL) every member of the process group whose id is pid.
void kill_process_group(std::uint32_t pid);
#endif

}  // namespace vardel::platform
