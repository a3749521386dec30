/*
 * Checks which "host:port" entries are shown for a share. A share on every interface lists
 * loopback plus the outgoing address, whereas a specific host lists only itself. The merge is
 * tested with given addresses, then once with the machine's real route, and finally through a list
 * that probes at most once for several shares.
 */
#include <gtest/gtest.h>

#include "runtime/snapshot/share_addresses.hpp"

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

// The outgoing address depends on the machine, so only the count, the loopback entry and the order
// are checked.
TEST(ShareAddresses, RealProbeAlwaysKeepsTheLoopbackEntry) {
  auto addresses = share_addresses("0.0.0.0", 1080);
  ASSERT_FALSE(addresses.empty());
  EXPECT_LE(addresses.size(), 2u);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1:1080"), addresses.end());
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  EXPECT_EQ(share_addresses("127.0.0.1", 9), std::vector<std::string>{"127.0.0.1:9"});
}

TEST(ShareAddressList, ProbesTheRouteOnceForAllSharesOnEveryInterface) {
  using V = std::vector<std::string>;
  struct Share {
    std::string host;
    std::uint16_t port;
  };
  struct Case {
    const char* name;
    std::vector<Share> shares;
    int probes;
    std::vector<V> expected;
  } cases[] = {
      {"no shares", {}, 0, {}},
      {"specific hosts only", {{"192.168.1.20", 1080}, {"127.0.0.1", 3128}}, 0, {V{"192.168.1.20:1080"}, V{"127.0.0.1:3128"}}},
      {"three on every interface",
       {{"0.0.0.0", 1080}, {"192.168.1.20", 1081}, {"::", 8080}, {"0.0.0.0", 3128}},
       1,
       {V{"10.0.0.5:1080", "127.0.0.1:1080"}, V{"192.168.1.20:1081"}, V{"10.0.0.5:8080", "127.0.0.1:8080"},
        V{"10.0.0.5:3128", "127.0.0.1:3128"}}},
  };
  for (const auto& c : cases) {
    int probes = 0;
    // A new list for each case keeps a remembered probe result from leaking into the next one. The
    // lambda counts its own calls by reference.
    ShareAddressList list([&] {
      ++probes;
      return std::optional<std::string>{"10.0.0.5"};
    });
    std::vector<V> got;
    for (const auto& share : c.shares) got.push_back(list.addresses(share.host, share.port));
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(probes, c.probes) << c.name;
  }

  // A probe that finds no route is not repeated either.
  int probes = 0;
  ShareAddressList list([&] {
    ++probes;
    return std::optional<std::string>{};
  });
  EXPECT_EQ(list.addresses("0.0.0.0", 1), V{"127.0.0.1:1"});
  EXPECT_EQ(list.addresses("::", 2), V{"127.0.0.1:2"});
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace vardel::runtime
