#pragma once
// Stopping this program's sidecar processes: a tree, a child, the process a pid file
// records, stale listeners on our ports, and an identity's leftovers. Which processes
// are ours is decided here (process_identity.hpp); the system's answers come from
// platform/processes.hpp. Silent: what cannot be learnt is left alone.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime/process/process_identity.hpp"

namespace vardel::runtime {

// Ends the process and everything it started; waits for the killing to be done.
// Never reaches this program or one of its ancestors (tree_kill_allowed). On Windows
// taskkill ends the tree; a process it left running is then ended directly.
void kill_process_tree(std::uint32_t pid);

// Kills the child's tree, terminates the child itself and waits for it to exit. A
// Linux child that already ended on its own still has the rest of its process group
// ended, for as long as the group's id cannot have passed to another process.
void stop_child_process(platform::ChildProcess& child);

// Kills the process tree whose pid the file holds, provided that process is still the
// sidecar the file belongs to (judge_linux_process / judge_windows_process). A file
// that names another program is stale: it is deleted and nothing is killed. Otherwise
// the file stays; each caller decides when to remove it.
RecordedProcess kill_recorded_process(const std::filesystem::path& pid_file, const SidecarIdentity& identity);

// Kills the processes listening on any of the ports whose image is this program or
// one of its helper or gateway sidecars; leaves every other program alone, and the
// spared ones (this program's own live children) and their descendants too.
void kill_stale_listeners(std::span<const std::uint16_t> ports, std::span<const std::uint32_t> spared = {});

// Kills every process that is recognisably a sidecar of this identity, apart from the
// spared ones: one whose command line hands it the identity's configuration file (on
// Windows, one of the identity's image as well). Another data root's sidecars, and
// other users', are left alone. For sidecars that leave no pid file behind (the
// tunnel engine).
void kill_sidecars_of(const SidecarIdentity& identity, std::span<const std::uint32_t> spared = {});

// The processes kill_sidecars_of would recognise as the identity's sidecars.
std::vector<std::uint32_t> running_sidecars_of(const SidecarIdentity& identity);

}  // namespace vardel::runtime
