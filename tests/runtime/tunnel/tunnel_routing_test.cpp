// The engine's policy routing, told by our table and rule priorities: when it counts as
// in place, and which rules are ours to remove. A table of rule sets, then the real
// kernel in a network namespace of the test's own (as root): rules written with ip,
// read and removed over rtnetlink.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/routing.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "runtime/tunnel/linux/tunnel_routing.hpp"
#include "tests/support/process.hpp"

namespace vardel::runtime {
namespace {

using platform::AddressFamily;
using platform::RoutingRule;

// In these tests 2046 is the table and 9046 the first priority of the window, which runs up to
// 9056 with both ends included.
constexpr TunnelRoutingMarks kMarks{"vardel-tun", 2046, 9046};
constexpr auto v4 = AddressFamily::ipv4;
constexpr auto v6 = AddressFamily::ipv6;

// What the engine writes with auto_route and strict_route, as sing-box 1.13 does.
std::vector<RoutingRule> engine_rules() {
  // Each entry is family, priority, table, interface. Table 0 stands for a rule without a lookup,
  // such as the goto and nop rules of the kernel test below. Priorities 0 and 32766 are the
  // kernel's own local and main rules, present with or without the engine.
  return {{v4, 0, 255, ""},       {v4, 9046, 2046, ""}, {v4, 9047, 2046, ""}, {v4, 9048, 254, ""},
          {v4, 9048, 0, "vardel-tun"}, {v4, 9049, 2046, ""}, {v4, 9056, 0, ""},   {v4, 32766, 254, ""},
          {v6, 0, 255, ""},       {v6, 9046, 2046, ""}, {v6, 9047, 0, "vardel-tun"}, {v6, 9049, 2046, ""},
          {v6, 9056, 0, ""},      {v6, 32766, 254, ""}};
}

// Takes the list by value, so calls can be nested and the caller's list stays whole. Every match
// goes: IPv4 priority 9048 would lose both of its rules.
std::vector<RoutingRule> without(std::vector<RoutingRule> rules, AddressFamily family, std::uint32_t priority) {
  std::erase_if(rules, [&](const RoutingRule& r) { return r.family == family && r.priority == priority; });
  return rules;
}

struct InPlaceCase {
  const char* name;
  std::vector<RoutingRule> rules;
  bool in_place;
};

// GoogleTest finds this by its name and prints the case's label in place of the struct's raw
// bytes.
void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.name; }

class TunnelRulesInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(TunnelRulesInPlace, NeedsBothFamiliesUpToTheLastRule) {
  EXPECT_EQ(tunnel_rules_in_place(GetParam().rules, kMarks), GetParam().in_place);
}

// The incomplete sets show how little may be missing: ipv6_still_coming keeps 13 of the 14 rules
// and lacks only the last IPv6 one, at 9056, and still does not count as in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelRulesInPlace,
    testing::Values(
        InPlaceCase{"complete", engine_rules(), true},
        InPlaceCase{"nothing_yet", {{v4, 0, 255, ""}, {v4, 32766, 254, ""}}, false},
        InPlaceCase{"ipv6_still_coming", without(engine_rules(), v6, 9056), false},
        InPlaceCase{"ipv4_last_rule_missing", without(engine_rules(), v4, 9056), false},
        InPlaceCase{"no_rule_looks_up_the_table",
                    without(without(without(without(engine_rules(), v6, 9046), v6, 9049), v4, 9046), v4, 9047), false},
        // Another sing-box with its defaults is not ours.
        InPlaceCase{"the_engines_default_numbers",
                    {{v4, 9000, 2022, ""}, {v4, 9010, 0, ""}, {v6, 9000, 2022, ""}, {v6, 9010, 0, ""}}, false}),
    [](const testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.name); });

// 9045 and 9057 lie one step outside either end of the window. IPv4 has two rules at 9048, and the
// first in the input stands for both: the one for table 254 is kept, the one with the interface is
// not repeated. The result keeps the order of the input.
TEST(TunnelRulesInWindow, EachFamilyAndPriorityOnceAndNothingOutside) {
  std::vector<RoutingRule> rules = engine_rules();
  rules.push_back({v4, 9045, 2046, ""});
  rules.push_back({v4, 9057, 0, ""});
  rules.push_back({v4, 9000, 2022, ""});
  const std::vector<RoutingRule> expected{{v4, 9046, 2046, ""}, {v4, 9047, 2046, ""}, {v4, 9048, 254, ""},
                                          {v4, 9049, 2046, ""}, {v4, 9056, 0, ""},    {v6, 9046, 2046, ""},
                                          {v6, 9047, 0, "vardel-tun"}, {v6, 9049, 2046, ""}, {v6, 9056, 0, ""}};
  EXPECT_EQ(rules_in_window(rules, kMarks), expected);
}

// Runs fn on a thread of its own in a fresh network namespace; the programs it starts
// live there too. The namespace goes with the thread.
void in_private_network(const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
      fn();
    } catch (...) {
      // An exception that left the thread function would end the whole process. It is kept here
      // and thrown again on the caller's thread, after join has made it visible there.
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

// A failed ip command throws, so a test stops at a broken setup and does not go on to compare the
// wrong state.
std::string ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = test_support::run_to_end(argv, std::nullopt, {}, std::chrono::seconds(30));
  if (done.exit_code != 0) throw std::runtime_error("ip failed: " + done.err);
  return done.out;
}

class KernelRouting : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own takes root (as in CI)";
  }
};

TEST_F(KernelRouting, ReadsTheEnginesRulesAndRemovesOnlyThoseLeftInOurWindow) {
  in_private_network([] {
    // Taken in the fresh namespace before any change, IPv4 text first. The last check relies on
    // that order.
    const std::string before = ip({"rule"}) + ip({"-6", "rule"});
    // A veth pair stands in for the TUN interface; the checks only need a link of that name which
    // can be up, down or gone.
    ip({"link", "add", "vardel-tun", "type", "veth", "peer", "name", "vardel-peer"});
    ip({"addr", "add", "172.19.0.1/30", "dev", "vardel-tun"});
    ip({"link", "set", "vardel-tun", "up"});
    ip({"route", "add", "0.0.0.0/1", "dev", "vardel-tun", "table", "2046"});
    for (const char* family : {"-4", "-6"}) {
      ip({family, "rule", "add", "pref", "9046", "lookup", "2046"});
      // This goto rule reads back as table 0 with the interface name. The nop at 9056 is its
      // target.
      ip({family, "rule", "add", "pref", "9047", "iif", "vardel-tun", "goto", "9056"});
      ip({family, "rule", "add", "pref", "9056", "nop"});
    }
    // 9060 lies past the end of the window, so it has to survive the removal.
    ip({"rule", "add", "pref", "9060", "lookup", "main"});  // not ours
    EXPECT_EQ(platform::link_state("vardel-tun"), platform::LinkState::up);
    EXPECT_EQ(platform::link_state("no-such-link"), platform::LinkState::absent);
    EXPECT_TRUE(tunnel_routing_in_place(kMarks));
    auto rules = platform::routing_rules();
    ASSERT_TRUE(rules) << rules.error();
    EXPECT_EQ(rules_in_window(*rules, kMarks),
              (std::vector<RoutingRule>{{v4, 9046, 2046, ""}, {v4, 9047, 0, "vardel-tun"}, {v4, 9056, 0, ""},
                                        {v6, 9046, 2046, ""}, {v6, 9047, 0, "vardel-tun"}, {v6, 9056, 0, ""}}));

    // While the interface is there, its routing is alive: nothing is removed.
    remove_leftover_tunnel_routing(kMarks, std::chrono::milliseconds(0));
    EXPECT_TRUE(tunnel_routing_in_place(kMarks));

    ip({"link", "set", "vardel-tun", "down"});
    EXPECT_FALSE(tunnel_routing_in_place(kMarks)) << "an interface that is down carries nothing";
    // The route through the interface goes away with it. The blackhole route added next is tied to
    // no device, so the table still holds exactly one leftover to remove.
    ip({"link", "del", "vardel-tun"});
    ip({"route", "add", "blackhole", "10.9.0.0/16", "table", "2046"});
    EXPECT_EQ(platform::routes_in_table(2046), 1u);
    remove_leftover_tunnel_routing(kMarks, std::chrono::milliseconds(0));
    EXPECT_EQ(platform::routes_in_table(2046), 0u);
    // The first "32766" in the saved text is the IPv4 main rule. The rule at 9060 is listed just
    // before it, since ip prints rules by priority, and everything else must be as it was at the
    // start.
    EXPECT_EQ(ip({"rule"}) + ip({"-6", "rule"}),
              before.substr(0, before.find("32766")) + "9060:\tfrom all lookup main\n" + before.substr(before.find("32766")));
  });
}

}  // namespace
}  // namespace vardel::runtime
