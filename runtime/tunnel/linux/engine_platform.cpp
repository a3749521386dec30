/*
 * Connects the engine start and stop code to the Linux engine choice and routing helpers. The
 * routing check and the removal use the same kTunnelRoutingMarks that fill the engine's
 * configuration, so all three mean the same interface, table and rules.
 */
#include "runtime/tunnel/engine_platform.hpp"

#include "runtime/tunnel/engine_stop.hpp"
#include "runtime/tunnel/linux/tunnel_engine.hpp"
#include "runtime/tunnel/linux/tunnel_routing.hpp"

namespace vardel::runtime {

// (The Linux refusal names the engine's file: see tunnel_rights.hpp.)
const std::string_view kTunnelStartFailureHint =
    "Tunnel mode uses a Linux TUN interface and requires root or CAP_NET_ADMIN to create it.";

std::expected<SidecarProgram, std::string> engine_program(const store::StoragePaths& paths,
                                                          const std::optional<std::filesystem::path>& resource_dir,
                                                          const TunnelFiles& files) {
  (void)files;
  // The caller has asked tunnel_mode_refusal; an engine it would refuse starts without
  // this program's rights.
  auto chosen = tunnel_engine(paths, resource_dir);
  // Only a failed lookup becomes an error here; a refusal inside the result is not passed on.
  if (!chosen) return std::unexpected(chosen.error());
  // Moving the command out leaves the flag read on the next line untouched.
  return SidecarProgram{std::move(chosen->command),
                        chosen->pass_network_rights ? SidecarPrivileges::network_rights : SidecarPrivileges::none};
}

bool engine_routing_in_place() { return tunnel_routing_in_place(kTunnelRoutingMarks); }

bool start_failure_takes_hint(std::string_view output) { return tunnel_failure_about_rights(output); }

void remove_engine_leftover_routing(std::chrono::milliseconds settle) {
  remove_leftover_tunnel_routing(kTunnelRoutingMarks, settle);
}

}  // namespace vardel::runtime
