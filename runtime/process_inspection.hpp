#pragma once
// Port probes and the stopping of sidecar processes. Synchronous, stateless, and
// silent: a tool that is missing or prints something unexpected means nothing is
// found and nothing is done.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"
#include "runtime/process_identity.hpp"

namespace vardel::runtime {

// "vardel-helper", "vardel-tunnel", "vardel-gateway" for the three runtime kinds
// (exact, case-sensitive); "runtime-helper" for any other text.
std::string sidecar_base_name(std::string_view kind);

struct ProbeTiming {
  std::chrono::milliseconds connect_timeout{300};
  std::chrono::milliseconds poll_interval{150};
};

// The probes never throw: a probe that cannot be made at all (no descriptors left)
// answers as a failed connect and a failed bind, so the port counts as in use.

// True when a TCP connection to host:port completes within the connect timeout for
// one of the resolved addresses. "0.0.0.0" and "::" are probed as 127.0.0.1.
bool port_accepts_connections(std::string_view host, std::uint16_t port, const ProbeTiming& timing = {});

// True when host:port cannot be bound (without address reuse) and listened on for
// every resolved address, or the host does not resolve.
bool port_unavailable(std::string_view host, std::uint16_t port);

// Connect probe first, then the bind probe.
bool port_in_use(std::string_view host, std::uint16_t port, const ProbeTiming& timing = {});

// Polls until the port is in use (want_in_use) or free; false when the time ran out.
// Port 0 counts as free at once.
bool wait_for_port(std::string_view host, std::uint16_t port, bool want_in_use, std::uint64_t timeout_seconds);
bool wait_for_port(std::string_view host, std::uint16_t port, bool want_in_use,
                   std::chrono::milliseconds timeout, const ProbeTiming& timing);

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

#if defined(_WIN32)
// Whether this process has administrator rights.
bool is_elevated();
#else
// Whether the engine at this path can create the TUN interface: this process runs as
// root, the engine's file carries cap_net_admin+ep, or this process holds
// CAP_NET_ADMIN in its permitted set and passes it on (see platform/capabilities.hpp).
bool is_elevated(const std::filesystem::path& engine);
#endif

}  // namespace vardel::runtime
