// The engine configuration, compared with the whole expected document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tunnel/tunnel.hpp"
#include "tests/runtime/tunnel/expected_config.hpp"

namespace vardel::runtime {
namespace {

TEST(TunnelConfig, IsTheWholeDocumentWithKeysInByteOrder) {
  std::vector<std::string> broker = {"203.0.113.7/32", "2001:db8::7/128"};
  EXPECT_EQ(build_tunnel_config(broker, 40125, "vardel-tun").dump(2),
            expected_tunnel_config("vardel-tun", 40125, broker));
  EXPECT_EQ(build_tunnel_config(broker, 40125, "Vardel Tunnel").dump(2),
            expected_tunnel_config("Vardel Tunnel", 40125, broker));
}

TEST(TunnelConfig, LeavesTheLegacyInboundSniffFieldsToTheRouteRule) {
  std::vector<std::string> broker = {"127.0.0.1/32"};
  auto config = build_tunnel_config(broker, 1080);
  const auto& inbound = config["inbounds"][0];
  EXPECT_FALSE(inbound.contains("sniff"));
  EXPECT_FALSE(inbound.contains("sniff_override_destination"));
  EXPECT_EQ(config["route"]["rules"][0], nlohmann::json({{"action", "sniff"}}));
}

TEST(TunnelConfig, NamesThisPlatformsInterfaceByDefault) {
  std::vector<std::string> broker = {"127.0.0.1/32"};
  auto config = build_tunnel_config(broker, 1080);
  EXPECT_EQ(config["inbounds"][0]["interface_name"], std::string(kTunnelAdapterName));
  EXPECT_LE(kTunnelAdapterName.size(), 15u);
#if defined(_WIN32)
  EXPECT_EQ(kTunnelAdapterName, "Vardel Tunnel");
#else
  EXPECT_EQ(kTunnelAdapterName, "vardel-tun");
#endif
}

}  // namespace
}  // namespace vardel::runtime
