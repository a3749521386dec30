#pragma once
// Linux policy routing as the kernel holds it for this process's network namespace,
// read and changed over rtnetlink: the state of one network link, the ip rules, and
// the routes of one routing table. The tunnel engine writes these; the runtime reads
// them to know when the tunnel carries traffic, and removes what a dead engine left.
#if !defined(_WIN32)
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::platform {

enum class AddressFamily : std::uint8_t { ipv4, ipv6 };

// One ip rule, with what the runtime tells rules apart by.
struct RoutingRule {
  AddressFamily family = AddressFamily::ipv4;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;  // the table it looks up; 0 for a goto, nop or unreachable rule
  std::string input_interface;  // "iif", empty when it matches any

  friend bool operator==(const RoutingRule&, const RoutingRule&) = default;
};

enum class LinkState : std::uint8_t { absent, down, up };

// Whether a link of that name exists in this network namespace, and whether it is up.
std::expected<LinkState, std::string> link_state(std::string_view name);

// Every ip rule of both families.
std::expected<std::vector<RoutingRule>, std::string> routing_rules();

// Deletes the rules of that family and priority (one at a time, until none is left).
std::expected<void, std::string> delete_rules_at(AddressFamily family, std::uint32_t priority);

// How many routes of both families the table holds.
std::expected<std::size_t, std::string> routes_in_table(std::uint32_t table);

// Deletes every route of both families from the table.
std::expected<void, std::string> flush_route_table(std::uint32_t table);

}  // namespace vardel::platform
#endif
