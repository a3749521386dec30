/*
 * Names the Windows tunnel adapter and leaves the inbound JSON object exactly as given.
 */
#include "runtime/tunnel/tunnel_config.hpp"
#include "runtime/tunnel/tunnel_config_platform.hpp"

namespace vardel::runtime {

const std::string_view kTunnelAdapterName = "Vardel Tunnel";

void add_platform_inbound_fields(nlohmann::json& inbound) { (void)inbound; }

}  // namespace vardel::runtime
