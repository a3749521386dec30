// The engine configuration, compared with the whole expected document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tunnel.hpp"
#include "tests/runtime/tunnel/expected_config.hpp"

namespace vardel::runtime {
namespace {

struct PlatformCase {
  const char* name;
  TunnelConfigPlatform platform;
};

class TunnelConfig : public testing::TestWithParam<PlatformCase> {};

TEST_P(TunnelConfig, IsTheWholeDocumentWithKeysInByteOrder) {
  std::vector<std::string> broker = {"203.0.113.7/32", "2001:db8::7/128"};
  EXPECT_EQ(build_tunnel_config(broker, 40125, "vardel-tun", GetParam().platform).dump(2),
            expected_tunnel_config("vardel-tun", 40125, broker, GetParam().platform));
}

INSTANTIATE_TEST_SUITE_P(Platforms, TunnelConfig,
                         testing::Values(PlatformCase{"windows", TunnelConfigPlatform::windows},
                                         PlatformCase{"linux", TunnelConfigPlatform::linux}),
                         [](const testing::TestParamInfo<PlatformCase>& info) { return std::string(info.param.name); });

TEST(TunnelConfigOnLinux, LeavesTheLegacyInboundSniffFieldsToTheRouteRule) {
  std::vector<std::string> broker = {"127.0.0.1/32"};
  auto config = build_tunnel_config(broker, 1080, "vardel-tun", TunnelConfigPlatform::linux);
  const auto& inbound = config["inbounds"][0];
  EXPECT_FALSE(inbound.contains("sniff"));
  EXPECT_FALSE(inbound.contains("sniff_override_destination"));
  EXPECT_EQ(config["route"]["rules"][0], nlohmann::json({{"action", "sniff"}}));
}

TEST(TunnelConfig, WritesThisPlatformsFileByDefault) {
  std::vector<std::string> broker = {"127.0.0.1/32"};
  auto config = build_tunnel_config(broker, 1080);
  EXPECT_EQ(config["inbounds"][0]["interface_name"], std::string(kTunnelAdapterName));
  EXPECT_EQ(config["inbounds"][0].contains("sniff_override_destination"),
            kThisTunnelConfigPlatform == TunnelConfigPlatform::windows);
  EXPECT_LE(kTunnelAdapterName.size(), 15u);
#if defined(_WIN32)
  EXPECT_EQ(kThisTunnelConfigPlatform, TunnelConfigPlatform::windows);
#else
  EXPECT_EQ(kThisTunnelConfigPlatform, TunnelConfigPlatform::linux);
  EXPECT_EQ(kTunnelAdapterName.find(' '), std::string_view::npos);
#endif
}

}  // namespace
}  // namespace vardel::runtime
