#pragma once
// The addresses under which other machines reach a share.
#include <cstdint>
#include <functional>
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

// share_addresses for the shares of one snapshot: the route is probed at most
// once, when the first share on every interface needs it.
class ShareAddressList {
 public:
  using Probe = std::function<std::optional<std::string>()>;
  explicit ShareAddressList(Probe probe = outgoing_interface_address) : probe_(std::move(probe)) {}
  std::vector<std::string> addresses(std::string_view host, std::uint16_t port);

 private:
  Probe probe_;
  std::optional<std::optional<std::string>> outgoing_;  // empty until probed
};

}  // namespace vardel::runtime
