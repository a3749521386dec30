/*
 * Turns the broker switch and the configured URL into a route or an error text.
 */
#include "tools/dev-helper/upstream_route.hpp"

namespace vardel::dev_helper {

std::expected<UpstreamRoute, std::string> choose_upstream_route(const HelperConfig& config, bool via_broker) {
  // Returns before broker_base_url is read, so a missing or malformed URL cannot block direct
  // connections.
  if (!via_broker) return UpstreamRoute{};
  if (config.broker_base_url.empty()) {
    return std::unexpected(std::string(kViaBrokerVariable) + " is on but the config has no broker_base_url");
  }
  auto broker = common::parse_broker_endpoint(config.broker_base_url);
  if (!broker) return std::unexpected(broker.error());
  return UpstreamRoute{std::move(*broker)};
}

}  // namespace vardel::dev_helper
