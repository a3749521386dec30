/*
 * Formats a peer's address and numbers as a parenthesised tuple; the address text goes between the
 * quotes as given, without escaping.
 */
#include "gateway/peer_text.hpp"

#include <fmt/format.h>

namespace vardel::gateway {

std::string ipv4_peer_text(std::string_view address, std::uint16_t port) {
  return fmt::format("('{}', {})", address, port);
}

std::string ipv6_peer_text(std::string_view address, std::uint16_t port, std::uint32_t flow_info,
                           std::uint32_t scope_id) {
  return fmt::format("('{}', {}, {}, {})", address, port, flow_info, scope_id);
}

}  // namespace vardel::gateway
