#include "runtime/tunnel/tunnel_config.hpp"

#include "platform/environment.hpp"
#include "runtime/tunnel/tunnel_config_platform.hpp"

namespace vardel::runtime {

namespace {

using nlohmann::json;

constexpr std::string_view kNameServer = "fakeip";
constexpr std::string_view kLocalServer = "local";

json tun_inbound(const TunnelBypass& bypass, std::string_view interface_name) {
  json exclusions = json::array();
  for (auto network : kTunnelRouteExclusions) exclusions.push_back(std::string(network));
  for (const auto& entry : bypass.broker_addresses) exclusions.push_back(entry);
  json inbound = {
      {"address", json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
      {"auto_route", true},
      {"interface_name", std::string(interface_name)},
      {"route_exclude_address", std::move(exclusions)},
      {"stack", "mixed"},
      {"strict_route", true},
      {"tag", "tun-in"},
      {"type", "tun"},
  };
  add_platform_inbound_fields(inbound);
  return inbound;
}

// Lookups are answered here, never sent to a resolver from this machine: an A question
// gets an address of kTunnelNameAddressRange that stands for the name, so that the
// connection to it reaches the helper as a connection to the name, and the far side
// resolves it. Every other question gets an empty answer, so the final server (the
// engine refuses a fake one there) answers only the engine's own lookups. Only the
// broker's name is looked up for real, straight from this machine, as the helper
// itself does.
json dns_section(const TunnelBypass& bypass) {
  json rules = json::array();
  if (!bypass.broker_name.empty()) {
    rules.push_back({{"domain", json::array({bypass.broker_name})}, {"server", kLocalServer}});
  }
  rules.push_back({{"query_type", json::array({"A"})},
                   {"rewrite_ttl", kTunnelNameAnswerSeconds},
                   {"server", kNameServer}});
  rules.push_back({{"action", "predefined"}, {"rcode", "NOERROR"}});
  json section = {
      {"final", kLocalServer},
      {"rules", std::move(rules)},
      {"servers", json::array({
                      {{"inet4_range", std::string(kTunnelNameAddressRange)}, {"tag", kNameServer}, {"type", "fakeip"}},
                      {{"tag", kLocalServer}, {"type", "local"}},
                  })},
      {"strategy", "prefer_ipv4"},
  };
  // A program's connection to an address the broker's name answered carries the name
  // without waiting for its first bytes to be sniffed (which a busy machine may not
  // finish in time), so the rule for the broker's name sends it straight out.
  if (!bypass.broker_name.empty()) section["reverse_mapping"] = true;
  return section;
}

json route_section(const TunnelBypass& bypass) {
  json rules = json::array();
  // The helper's own connections and lookups: straight out, before anything else, so
  // that none of them is handed back to the helper, whichever address it dials. With
  // this rule the engine looks up the program of every new connection (on Linux a
  // walk over /proc of the connecting user's processes), a cost per connection, not
  // per byte.
  if (bypass.helper_program) {
    rules.push_back(
        {{"outbound", "direct"}, {"process_path", json::array({platform::path_as_utf8(*bypass.helper_program)})}});
  }
  rules.push_back({{"action", "sniff"}});
  rules.push_back({{"action", "hijack-dns"},
                   {"mode", "or"},
                   {"rules", json::array({{{"protocol", "dns"}}, {{"port", 53}}})},
                   {"type", "logical"}});
  rules.push_back({{"action", "reject"}, {"network", "udp"}});
  // A connection to the broker, by whichever program, never enters the helper.
  if (!bypass.broker_addresses.empty()) {
    rules.push_back({{"ip_cidr", bypass.broker_addresses}, {"outbound", "direct"}});
  }
  if (!bypass.broker_name.empty()) {
    rules.push_back({{"domain", json::array({bypass.broker_name})}, {"outbound", "direct"}});
  }
  rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  return {
      {"auto_detect_interface", true},
      {"default_domain_resolver", kLocalServer},
      {"final", "proxy"},
      {"rules", std::move(rules)},
  };
}

}  // namespace

json build_tunnel_config(const TunnelBypass& bypass, std::uint16_t socks_port, std::string_view interface_name) {
  json config = json::object();
  config["dns"] = dns_section(bypass);
  config["inbounds"] = json::array({tun_inbound(bypass, interface_name)});
  config["log"] = {{"level", "info"}, {"timestamp", true}};
  config["outbounds"] = json::array({
      {{"server", "127.0.0.1"}, {"server_port", socks_port}, {"tag", "proxy"}, {"type", "socks"}, {"version", "5"}},
      {{"tag", "direct"}, {"type", "direct"}},
  });
  config["route"] = route_section(bypass);
  return config;
}

}  // namespace vardel::runtime
