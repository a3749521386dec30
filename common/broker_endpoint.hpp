#pragma once
// The host and port of a profile's broker URL. The tunnel keeps this endpoint out of
// its routes, and the stand-in helper can carry its traffic through it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vardel::common {

struct BrokerEndpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const BrokerEndpoint&, const BrokerEndpoint&) = default;
};

// Scheme "http" (80) or "https" (443), any case; a bracketed IPv6 host; an optional
// decimal port. Path, query and fragment are ignored; user information is not
// recognised and stays part of the host.
std::expected<BrokerEndpoint, std::string> parse_broker_endpoint(std::string_view url);

}  // namespace vardel::common
