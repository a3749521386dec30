// The engine configuration, compared with the whole expected document.
#include <gtest/gtest.h>

#include <asio/ip/network_v4.hpp>
#include <string>
#include <vector>

#include "runtime/tunnel/tunnel.hpp"
#include "tests/runtime/tunnel/expected_config.hpp"

namespace vardel::runtime {
namespace {

// Pairs the builder's input with the values for the handwritten document. They are written out
// twice on purpose of comparison: nothing converts one into the other.
struct DocumentCase {
  const char* name;
  TunnelBypass bypass;
  ExpectedBypass expected;
};

void PrintTo(const DocumentCase& c, std::ostream* out) { *out << c.name; }

class TunnelConfigDocument : public testing::TestWithParam<DocumentCase> {};

TEST_P(TunnelConfigDocument, IsTheWholeDocumentWithKeysInByteOrder) {
  const auto& c = GetParam();
  // Both platforms' names are passed explicitly, so each is checked wherever the test runs,
  // including the one with a space.
  for (std::string_view interface_name : {"vardel-tun", "Vardel Tunnel"}) {
    // dump(2) indents by two spaces and nlohmann::json sorts object keys by default, which is why
    // the expected text is laid out that way. One differing blank fails the test.
    EXPECT_EQ(build_tunnel_config(c.bypass, 40125, interface_name).dump(2),
              expected_tunnel_config(interface_name, 40125, c.expected));
  }
}

// The first case has neither name nor helper, so the optional name and helper rules must be
// absent; the second has both, so they must all appear.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelConfigDocument,
    testing::Values(
        DocumentCase{"address_literals_without_helper",
                     {{"203.0.113.7/32", "2001:db8::7/128"}, "", std::nullopt},
                     {{"203.0.113.7/32", "2001:db8::7/128"}, "", ""}},
        DocumentCase{"named_broker_with_helper",
                     {{"203.0.113.7/32"}, "broker.example", "/opt/vardel/vardel-helper"},
                     {{"203.0.113.7/32"}, "broker.example", "/opt/vardel/vardel-helper"}}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

struct BypassCase {
  const char* name;
  const char* url;
  const char* broker_name;  // empty: an address literal, and no rule for the helper's program
};

void PrintTo(const BypassCase& c, std::ostream* out) { *out << c.name; }

class TunnelBypassOfBroker : public testing::TestWithParam<BypassCase> {};

TEST_P(TunnelBypassOfBroker, NamesTheBrokerAndTheHelpersProgramOnlyWhenItIsNoAddressLiteral) {
  auto broker = parse_broker_endpoint(GetParam().url);
  ASSERT_TRUE(broker) << broker.error();
  // The address and the helper path are the same for each URL, so a helper missing from the result
  // is the function's own decision. The address is not derived from the URL: it must come through
  // unchanged.
  auto bypass = tunnel_bypass(*broker, {"192.0.2.1/32"}, std::filesystem::path("/usr/bin/helper"));
  EXPECT_EQ(bypass.broker_name, GetParam().broker_name);
  EXPECT_EQ(bypass.broker_addresses, std::vector<std::string>{"192.0.2.1/32"});
  if (bypass.broker_name.empty()) {
    EXPECT_FALSE(bypass.helper_program);
  } else {
    EXPECT_EQ(bypass.helper_program, std::filesystem::path("/usr/bin/helper"));
  }
}

// The host is compared in lower case, so Broker.EXAMPLE must come out as broker.example; port and
// path never belong to the name.
INSTANTIATE_TEST_SUITE_P(Cases, TunnelBypassOfBroker,
                         testing::Values(BypassCase{"name", "https://broker.example:8443/relay", "broker.example"},
                                         BypassCase{"name_in_capitals", "https://Broker.EXAMPLE/", "broker.example"},
                                         BypassCase{"ipv4_literal", "https://203.0.113.7/", ""},
                                         BypassCase{"ipv6_literal", "http://[2001:db8::7]:8080", ""}),
                         [](const testing::TestParamInfo<BypassCase>& info) { return std::string(info.param.name); });

// Two CIDR ranges are either nested or disjoint, so testing both directions is enough. Asio counts
// only a strictly smaller range as a subnet, which is why equal ranges need the first comparison.
bool overlaps(const asio::ip::network_v4& a, const asio::ip::network_v4& b) {
  return a.network() == b.network() || a.is_subnet_of(b) || b.is_subnet_of(a);
}

TEST(TunnelConfig, TheNameAddressesLieOutsideEveryExclusionPrivateNetworkAndTheTestNetworks) {
  const auto names = asio::ip::make_network_v4(kTunnelNameAddressRange);
  std::vector<std::string> outside(std::begin(kTunnelRouteExclusions), std::end(kTunnelRouteExclusions));
  // Private networks as the engine counts them, and the engine tests' 198.18.0.0/15.
  outside.insert(outside.end(), {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "198.18.0.0/15", "0.0.0.0/8",
                                 "240.0.0.0/4"});
  for (const auto& network : outside) {
    // make_network_v4 throws on IPv6 text such as fe80::/10, and an IPv6 range cannot overlap an
    // IPv4 one.
    if (network.find(':') != std::string::npos) continue;
    EXPECT_FALSE(overlaps(names, asio::ip::make_network_v4(network))) << network;
  }
  auto config = build_tunnel_config(TunnelBypass{{"192.0.2.1/32"}, "", std::nullopt}, 1080);
  // No IPv6 range: AAAA questions get the empty answer of the last rule.
  EXPECT_FALSE(config["dns"]["servers"][0].contains("inet6_range"));
  // This rule has no condition, so it has to stay last: placed earlier, it would also answer the A
  // questions meant for fakeip.
  EXPECT_EQ(config["dns"]["rules"].back(), nlohmann::json({{"action", "predefined"}, {"rcode", "NOERROR"}}));
}

TEST(TunnelConfig, LeavesTheLegacyInboundSniffFieldsToTheRouteRule) {
  auto config = build_tunnel_config(TunnelBypass{{"127.0.0.1/32"}, "", std::nullopt}, 1080);
  const auto& inbound = config["inbounds"][0];
  EXPECT_FALSE(inbound.contains("sniff"));
  EXPECT_FALSE(inbound.contains("sniff_override_destination"));
  // Sniffing is the first rule only because this bypass has no helper program; with one, the
  // helper's direct rule comes before it.
  EXPECT_EQ(config["route"]["rules"][0], nlohmann::json({{"action", "sniff"}}));
}

TEST(TunnelConfig, NamesThisPlatformsInterfaceByDefault) {
  auto config = build_tunnel_config(TunnelBypass{{"127.0.0.1/32"}, "", std::nullopt}, 1080);
  EXPECT_EQ(config["inbounds"][0]["interface_name"], std::string(kTunnelAdapterName));
  // Linux allows 15 characters in an interface name, plus the terminator. The two names have 10
  // and 13.
  EXPECT_LE(kTunnelAdapterName.size(), 15u);
#if defined(_WIN32)
  EXPECT_EQ(kTunnelAdapterName, "Vardel Tunnel");
#else
  EXPECT_EQ(kTunnelAdapterName, "vardel-tun");
#endif
}

}  // namespace
}  // namespace vardel::runtime
