#pragma once
// The engine's configuration ("tunnel.json"): a TUN inbound that takes the machine's
// traffic, a SOCKS outbound into the helper, and the rules that keep the helper, its
// broker and local networks out of the tunnel and every name lookup inside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vardel::runtime {

// The adapter the engine creates, recorded as the tunnel's interface name (tunnel/linux/
// and tunnel/windows/ name it).
extern const std::string_view kTunnelAdapterName;

// Networks that never enter the tunnel, in this order; the broker's addresses follow.
inline constexpr std::string_view kTunnelRouteExclusions[] = {
    "127.0.0.0/8",    "10.0.0.0/8",  "100.64.0.0/10", "169.254.0.0/16", "172.16.0.0/12",
    "192.168.0.0/16", "224.0.0.0/4", "::1/128",       "fc00::/7",       "fe80::/10",
};

// The addresses the engine answers name lookups with (TEST-NET-2, RFC 5737): never
// used on the Internet or by local networks, outside the exclusions above and outside
// what the engine counts as private, so a connection to one of them enters the tunnel
// and leaves it as a connection to the name it stands for. AAAA questions get an
// empty answer: the far side picks the address family when it resolves the name.
inline constexpr std::string_view kTunnelNameAddressRange = "198.51.100.0/24";
// Seconds a program may keep such an answer: a program asks again soon, and the
// engine gives the same name the same address while it runs, so an address handed
// out again to another name after the range wrapped is not kept by anyone for long.
inline constexpr std::uint32_t kTunnelNameAnswerSeconds = 1;

// What keeps the helper's own traffic out of the tunnel.
struct TunnelBypass {
  // "a.b.c.d/32" and "x::y/128": the broker's addresses at connect.
  std::vector<std::string> broker_addresses;
  // The broker's host when it is a name (empty for an address literal): connections
  // to it and lookups of it never go through the helper, whatever address it has now.
  std::string broker_name;
  // The helper's program file as the system names it: its connections and lookups go
  // straight out, also to an address the broker took after connect.
  std::optional<std::filesystem::path> helper_program;
};

// The whole configuration. Plain json, so every object's keys come out in byte order.
//
// The TUN inbound carries neither of the legacy fields "sniff" and
// "sniff_override_destination", on any platform: sing-box 1.13 removed them, and the
// engine refuses a file that has them ("legacy inbound fields are deprecated in
// sing-box 1.11.0 and removed in sing-box 1.13.0"). The route's {"action": "sniff"}
// rule, their successor since 1.11, does the sniffing. The override has no successor;
// names reach the SOCKS outbound through the engine's answers to lookups instead.
nlohmann::json build_tunnel_config(const TunnelBypass& bypass, std::uint16_t socks_port,
                                   std::string_view interface_name = kTunnelAdapterName);

}  // namespace vardel::runtime
