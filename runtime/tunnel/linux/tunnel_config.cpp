#include "runtime/tunnel/linux/tunnel_routing.hpp"
#include "runtime/tunnel/tunnel_config.hpp"
#include "runtime/tunnel/tunnel_config_platform.hpp"

namespace vardel::runtime {

namespace {

// Linux interface names take no spaces and at most 15 bytes.
constexpr std::string_view kInterfaceName = "vardel-tun";

}  // namespace

const std::string_view kTunnelAdapterName = kInterfaceName;
const TunnelRoutingMarks kTunnelRoutingMarks{kInterfaceName, kTunnelRouteTable, kTunnelFirstRulePriority};

void add_platform_inbound_fields(nlohmann::json& inbound) {
  inbound["iproute2_rule_index"] = kTunnelRoutingMarks.first_rule;
  inbound["iproute2_table_index"] = kTunnelRoutingMarks.table;
}

}  // namespace vardel::runtime
