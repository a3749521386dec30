#pragma once
// Processes and ports as the runtime sees them: run a tool, find who listens where,
// end a whole process tree, and ask whether this process may change the network.
#include <chrono>
#include <cstdint>
#include <filesystem>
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

// This process first, then its parent, its parent's parent and so on, as far as the
// system tells. Used to keep every kill away from this program's own tree.
std::vector<std::uint32_t> own_process_lineage();

// Every process the given one started, and theirs, as far as the system tells.
std::vector<std::uint32_t> process_descendants(std::uint32_t pid);

// Whether a process with this id runs now (a zombie on Linux counts as ended).
bool process_running(std::uint32_t pid);

#if defined(_WIN32)
// The Windows tools the runtime asks. They are always started from the system
// directory, never found through the search path: the application's own folder
// (a portable folder the user may write to) and the current directory come first
// there, and tunnel mode runs elevated.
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

// A process as the system lists it: its id and the file name of its program
// ("vardel-tunnel.exe"), whoever runs it.
struct ListedProcess {
  std::uint32_t pid = 0;
  std::string image_name;
};
// Every process of the system, in the system's order.
std::vector<ListedProcess> listed_processes();

// The arguments the process was started with, its program first, split as the
// system splits a command line; nothing when its command line cannot be read (the
// process is gone, or not this user's to read).
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);

// A process held open by its id. While it is held the id cannot pass to another
// process, so whatever is done through it reaches the process that was opened.
class HeldProcess {
 public:
  // Nothing when there is no such process or this user may not end it.
  static std::optional<HeldProcess> open(std::uint32_t pid);
  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&& other) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess();

  // Whether it still runs.
  bool running() const;
  // Ends it with exit code 1 unless it has ended already, then waits up to the limit
  // until it is gone (and its sockets with it). Failures are ignored.
  void end(std::chrono::milliseconds limit);

 private:
  explicit HeldProcess(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};
#else
// The system's own answers where it gives them directly. (The Windows build asks
// netstat, tasklist, taskkill and powershell through run_system_tool instead.)

// The raw contents of /proc/PID/stat and /proc/PID/cmdline (arguments each ended by
// a NUL byte); nothing when the process is gone or the file cannot be read.
std::optional<std::string> process_stat_text(std::uint32_t pid);
std::optional<std::string> process_command_line(std::uint32_t pid);
// Every process id in /proc, ascending.
std::vector<std::uint32_t> running_process_ids();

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
