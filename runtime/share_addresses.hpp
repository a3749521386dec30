#pragma once
// The addresses under which other machines reach a share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::runtime {

// For a wildcard host ("0.0.0.0" or "::"): the loopback entry plus, when known and
// different, the outgoing interface's address, sorted by bytes. Otherwise host:port.
std::vector<std::string> merge_share_addresses(std::string_view host, std::uint16_t port,
                                               const std::optional<std::string>& outgoing_address);

// The IPv4 address of the interface through which traffic to the internet leaves:
// a UDP socket connected to a public resolver's port 53 (nothing is sent).
std::optional<std::string> outgoing_interface_address();

std::vector<std::string> share_addresses(std::string_view host, std::uint16_t port);

}  // namespace vardel::runtime
