/*
 * Resolves the engine program that the tunnel code starts on Windows and pairs it with network
 * rights. The other functions give fixed answers: routing counts as in place, every start failure
 * takes the hint, and there is no leftover routing work to do.
 */
#include "runtime/tunnel/engine_platform.hpp"

#include "runtime/sidecar/sidecar_command.hpp"
#include "runtime/tunnel/engine_stop.hpp"

namespace vardel::runtime {

const std::string_view kTunnelStartFailureHint =
    "Tunnel mode uses a Windows TUN adapter and may require Administrator approval the first time it installs or "
    "opens the adapter.";

std::expected<SidecarProgram, std::string> engine_program(const store::StoragePaths& paths,
                                                          const std::optional<std::filesystem::path>& resource_dir,
                                                          const TunnelFiles& files) {
  auto command = resolve_sidecar_command(paths.runtime_dir, resource_dir, SidecarKind::engine, files.config);
  // A failed lookup leaves as its error text, so the dereference below has a command.
  if (!command) return std::unexpected(command.error());
  return SidecarProgram{std::move(*command), SidecarPrivileges::network_rights};
}

bool engine_routing_in_place() { return true; }

bool start_failure_takes_hint(std::string_view output) {
  (void)output;
  return true;
}

void remove_engine_leftover_routing(std::chrono::milliseconds settle) { (void)settle; }

}  // namespace vardel::runtime
