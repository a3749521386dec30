#include <gtest/gtest.h>

#include "runtime/share_addresses.hpp"

namespace vardel::runtime {
namespace {

TEST(MergeShareAddresses, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string host;
    std::uint16_t port;
    std::optional<std::string> outgoing;
    V expected;
  } cases[] = {
      {"0.0.0.0", 1080, "192.168.1.20", V{"127.0.0.1:1080", "192.168.1.20:1080"}},
      {"0.0.0.0", 1080, "10.0.0.5", V{"10.0.0.5:1080", "127.0.0.1:1080"}},
      {"::", 8080, "10.0.0.5", V{"10.0.0.5:8080", "127.0.0.1:8080"}},
      {"0.0.0.0", 1080, std::nullopt, V{"127.0.0.1:1080"}},
      {"0.0.0.0", 1080, "127.0.0.1", V{"127.0.0.1:1080"}},
      {"192.168.1.20", 1080, "10.0.0.5", V{"192.168.1.20:1080"}},
      {"localhost", 3128, std::nullopt, V{"localhost:3128"}},
      {" 0.0.0.0", 1, "10.0.0.5", V{" 0.0.0.0:1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_share_addresses(c.host, c.port, c.outgoing), c.expected) << c.host;
}

TEST(ShareAddresses, RealProbeAlwaysKeepsTheLoopbackEntry) {
  auto addresses = share_addresses("0.0.0.0", 1080);
  ASSERT_FALSE(addresses.empty());
  EXPECT_LE(addresses.size(), 2u);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1:1080"), addresses.end());
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  EXPECT_EQ(share_addresses("127.0.0.1", 9), std::vector<std::string>{"127.0.0.1:9"});
}

}  // namespace
}  // namespace vardel::runtime
