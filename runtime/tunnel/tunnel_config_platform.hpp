#pragma once
// What the engine's configuration holds differently on each system (tunnel/linux/ and
// tunnel/windows/); the adapter's name is declared in tunnel_config.hpp.
#include <nlohmann/json.hpp>

namespace vardel::runtime {

// Adds the TUN inbound's fields of this system alone. Linux: the routing table and the
// first rule priority of kTunnelRoutingMarks. Windows: none.
void add_platform_inbound_fields(nlohmann::json& inbound);

}  // namespace vardel::runtime
