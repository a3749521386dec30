#pragma once
// Processes and ports as the runtime sees them, the same on every system: run a
// tool, find who listens where and what a process runs, end a whole process tree,
// and ask whether the tunnel engine may change the network. One implementation file
// per system, under linux/ and windows/.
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

// A process as the system lists it: its id and the file name of its program
// ("vardel-tunnel.exe"; on Linux the name of its executable, empty when that cannot
// be read), whoever runs it.
struct ListedProcess {
  std::uint32_t pid = 0;
  std::string image_name;
};
// Every process of the system, in the system's order.
std::vector<ListedProcess> listed_processes();

// The arguments the process was started with, its program first (on Windows split as
// the system splits a command line); nothing when they cannot be read (the process
// is gone, or not this user's to read).
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);

// What the system tells about one process, by which a sidecar is recognised.
struct ProcessFacts {
  // The file name of its program, as listed_processes gives it.
  std::string image_name;
  // Its arguments; nothing when they cannot be read.
  std::optional<std::vector<std::string>> arguments;
};
// Nothing when there is no such process (on Linux a zombie counts as none).
std::optional<ProcessFacts> process_facts(std::uint32_t pid);

// Pids of the processes that hold a listening TCP socket (IPv4 or IPv6) on one of
// the ports, in order of first appearance; each pid once. Windows asks netstat.
std::vector<std::uint32_t> pids_listening_on(std::span<const std::uint16_t> ports);

// The file name of the process's program; nothing when it cannot be told. Windows
// asks tasklist and gives the name lower-cased.
std::optional<std::string> process_image_name(std::uint32_t pid);

// The full path of the process's program as the system names it (Linux: the target
// of /proc/PID/exe; Windows: QueryFullProcessImageNameW); nothing when it cannot be
// told.
std::optional<std::filesystem::path> process_program_path(std::uint32_t pid);

// Ends the process, everything it started, and waits until they are gone. Linux
// kills (SIGKILL) its process group and every descendant; pid 0, pids beyond the
// system's range and this process itself are left alone. Windows runs
// taskkill /T /F and then ends directly whatever taskkill left running. Errors are
// ignored.
void kill_process_tree(std::uint32_t pid);

// Whether the engine at this path can create the TUN interface. Linux: this process
// runs as root, the engine's file carries cap_net_admin+ep, or this process holds
// CAP_NET_ADMIN and passes it on (see capabilities.hpp). Windows: this process has
// administrator rights, whatever the engine.
bool is_elevated(const std::filesystem::path& engine);

}  // namespace vardel::platform
