/*
 * Splits a broker URL into host and port: the scheme picks the default port, the text up to the
 * first slash is the authority, and a port written there replaces the default. Each error message
 * quotes the URL as received. The views point into the caller's text; the returned host is a copy.
 */
#include "common/broker_endpoint.hpp"

#include <optional>

#include "common/ascii_case.hpp"
#include "common/integer.hpp"

namespace vardel::common {

std::expected<BrokerEndpoint, std::string> parse_broker_endpoint(std::string_view url) {
  const std::string invalid = "invalid broker_base_url: " + std::string(url);
  auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::unexpected(invalid);
  std::string scheme = ascii_lowercase(url.substr(0, separator));
  std::string_view rest = url.substr(separator + 3);
  // Without a slash, find gives npos and substr keeps the whole rest.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::unexpected(invalid);

  std::uint16_t default_port = 0;
  if (scheme == "https") {
    default_port = 443;
  } else if (scheme == "http") {
    default_port = 80;
  } else {
    return std::unexpected("unsupported broker scheme " + scheme + " in " + std::string(url));
  }

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.front() == '[') {
    auto close = authority.find(']', 1);
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 broker address in " + std::string(url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
  } else {
    auto colon = authority.find(':');
    // "h:8080" splits into host and port; with two or more colons, as in "fe80::1", the whole
    // authority is the host.
    bool exactly_one = colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos;
    if (exactly_one) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    } else {
      host = authority;
    }
  }

  std::uint16_t port = default_port;
  if (port_text) {
    auto parsed = parse_integer<std::uint16_t>(*port_text);
    if (!parsed) return std::unexpected("invalid broker port in " + std::string(url) + ": " + parsed.error());
    port = *parsed;
  }
  return BrokerEndpoint{std::string(host), port};
}

}  // namespace vardel::common
