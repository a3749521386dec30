#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vardel::gateway {

// ('127.0.0.1', 5555) for IPv4; ('::1', 5555, 0, 0) for IPv6, adding the flow
// information and the scope id.
std::string ipv4_peer_text(std::string_view address, std::uint16_t port);
std::string ipv6_peer_text(std::string_view address, std::uint16_t port, std::uint32_t flow_info,
                           std::uint32_t scope_id);

}  // namespace vardel::gateway
