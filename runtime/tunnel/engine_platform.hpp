#pragma once
// What starting the tunnel engine does differently on each system (tunnel/linux/ and
// tunnel/windows/). The removal of what an engine left of its routing is declared in
// engine_stop.hpp and defined beside these.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/sidecar/sidecar.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

// The engine's program and the privileges it starts with. Linux: the one
// tunnel_engine chooses, with this program's rights when it grants them. Windows: the
// sidecar lookup's, with the engine's privileges.
std::expected<SidecarProgram, std::string> engine_program(const store::StoragePaths& paths,
                                                          const std::optional<std::filesystem::path>& resource_dir,
                                                          const TunnelFiles& files);

// Whether the engine's routing carries traffic yet. Linux: tunnel_routing_in_place with
// kTunnelRoutingMarks. Windows: always.
bool engine_routing_in_place();

// Whether a start failure's text ends with kTunnelStartFailureHint. Linux: when the
// failure is about rights (tunnel_failure_about_rights). Windows: always.
bool start_failure_takes_hint(std::string_view output);

}  // namespace vardel::runtime
