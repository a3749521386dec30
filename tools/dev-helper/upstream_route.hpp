#pragma once
// Which way the helper's connections leave: straight to their destination (the
// default), or through the profile's broker when VARDEL_DEV_HELPER_VIA_BROKER is on.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/broker_endpoint.hpp"
#include "tools/dev-helper/helper_config.hpp"

namespace vardel::dev_helper {

inline constexpr std::string_view kViaBrokerVariable = "VARDEL_DEV_HELPER_VIA_BROKER";

struct UpstreamRoute {
  std::optional<common::BrokerEndpoint> broker;  // nothing: direct
};

// Direct unless via_broker; then the host and port of the configuration's
// broker_base_url, which must be there and parse.
std::expected<UpstreamRoute, std::string> choose_upstream_route(const HelperConfig& config, bool via_broker);

}  // namespace vardel::dev_helper
