/*
 * Recognises the engine's policy routing by interface name, table and priority window, both to
 * tell whether it is complete and to clear what a dead engine left. The two entry points read the
 * interface state first and the rules after it, but want opposite answers: up for routing in
 * place, absent for removal. Both do their rule matching through in_window, so they agree on which
 * rules are ours.
 */
#include "runtime/tunnel/linux/tunnel_routing.hpp"

#include <algorithm>
#include <thread>

namespace vardel::runtime {

using platform::AddressFamily;
using platform::RoutingRule;

namespace {

constexpr AddressFamily kFamilies[] = {AddressFamily::ipv4, AddressFamily::ipv6};

// Both ends count: a first_rule of 9046 covers 9046 to 9056, eleven priorities.
bool in_window(const RoutingRule& rule, const TunnelRoutingMarks& marks) {
  return rule.priority >= marks.first_rule && rule.priority <= marks.last_rule();
}

}  // namespace

// One family alone is not enough: with the IPv4 rules complete and no IPv6 rule in the window, the
// answer is false.
bool tunnel_rules_in_place(std::span<const RoutingRule> rules, const TunnelRoutingMarks& marks) {
  return std::ranges::all_of(kFamilies, [&](AddressFamily family) {
    auto ours = [&](const RoutingRule& rule) { return rule.family == family && in_window(rule, marks); };
    const bool looks_up_table = std::ranges::any_of(
        rules, [&](const RoutingRule& rule) { return ours(rule) && rule.table == marks.table; });
    const bool last_added = std::ranges::any_of(
        rules, [&](const RoutingRule& rule) { return ours(rule) && rule.priority == marks.last_rule(); });
    return looks_up_table && last_added;
  });
}

std::vector<RoutingRule> rules_in_window(std::span<const RoutingRule> rules, const TunnelRoutingMarks& marks) {
  std::vector<RoutingRule> found;
  for (const RoutingRule& rule : rules) {
    if (!in_window(rule, marks)) continue;
    // Deletion goes by family and priority, so a second rule sharing both would just repeat the
    // same call.
    const bool seen = std::ranges::any_of(found, [&](const RoutingRule& other) {
      return other.family == rule.family && other.priority == rule.priority;
    });
    if (!seen) found.push_back(rule);
  }
  return found;
}

bool tunnel_routing_in_place(const TunnelRoutingMarks& marks) {
  auto link = platform::link_state(marks.interface_name);
  if (!link || *link != platform::LinkState::up) return false;
  auto rules = platform::routing_rules();
  return rules && tunnel_rules_in_place(*rules, marks);
}

void remove_leftover_tunnel_routing(const TunnelRoutingMarks& marks, std::chrono::milliseconds settle) {
  const auto deadline = std::chrono::steady_clock::now() + settle;
  for (;;) {
    auto link = platform::link_state(marks.interface_name);
    // An unreadable state is not taken for an absent interface: the rules stay, as a live engine
    // may own them.
    if (!link) return;
    if (*link == platform::LinkState::absent) break;
    // Tested after the state was read, so even a settle of zero gets one look at the interface.
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (auto rules = platform::routing_rules()) {
    for (const RoutingRule& rule : rules_in_window(*rules, marks)) {
      (void)platform::delete_rules_at(rule.family, rule.priority);
    }
  }
  (void)platform::flush_route_table(marks.table);
}

}  // namespace vardel::runtime
