#pragma once
// Linux: the policy routing the engine writes for the TUN interface (auto_route), told
// apart by what the configuration hands the engine: the interface name, the routing
// table and the window of ip rule priorities. The engine adds its rules at the first
// priority of the window up to the tenth after it, the last one (a plain rule at
// window end) per family after all others, and takes them back when it is asked to
// end. An engine that was killed, or died, leaves its rules behind: they keep sending
// the machine's traffic to a table that lost its routes with the interface, so it goes
// past the tunnel.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/routing.hpp"

namespace vardel::runtime {

struct TunnelRoutingMarks {
  std::string_view interface_name;
  std::uint32_t table = 0;
  std::uint32_t first_rule = 0;  // the engine's rules lie in [first_rule, last_rule()]
  std::uint32_t last_rule() const { return first_rule + 10; }
};

// Our own table and priorities, not the engine's defaults (2022 and 9000), so that
// another sing-box on the machine keeps its rules whatever becomes of ours.
inline constexpr std::uint32_t kTunnelRouteTable = 2046;
inline constexpr std::uint32_t kTunnelFirstRulePriority = 9046;

// The interface name (kTunnelAdapterName), table and rule priorities the configuration
// hands the engine for its routing.
extern const TunnelRoutingMarks kTunnelRoutingMarks;

// Whether the rules show the engine's routing complete for both families: a rule that
// looks up our table, and the window's last rule, which the engine adds after all the
// others.
bool tunnel_rules_in_place(std::span<const platform::RoutingRule> rules, const TunnelRoutingMarks& marks);

// The rules in the window, each (family, priority) once, in their order.
std::vector<platform::RoutingRule> rules_in_window(std::span<const platform::RoutingRule> rules,
                                                   const TunnelRoutingMarks& marks);

// Whether the TUN interface is up and the engine's rules are in place, as the kernel
// shows them now. Any failure to read them answers false.
bool tunnel_routing_in_place(const TunnelRoutingMarks& marks);

// Removes what an engine left of its routing: the rules in the window and the routes of
// the table. Only when the interface is gone: while it exists some engine holds it, and
// its routing is alive; an interface whose engine just ended is given up to `settle` to
// go. Silent, as every clean-up.
void remove_leftover_tunnel_routing(const TunnelRoutingMarks& marks,
                                    std::chrono::milliseconds settle);

}  // namespace vardel::runtime
