/*
 * Builds, as one string of literal JSON, the engine configuration that tests compare with what the
 * runtime produced. The document function first turns the case's bypass values into optional
 * fragments, each empty when its value is empty, then splices them into a fixed text at the place
 * the engine's document has them. Each fragment therefore carries its own commas and line breaks.
 * The comparison is of text, so key order, indentation and commas all count.
 */
#pragma once
// "tunnel.json" as the engine must receive it, written out by hand; only the interface
// name, the SOCKS port, the broker's entries and name and the helper's program vary.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tunnel/tunnel.hpp"
#if !defined(_WIN32)
#include "runtime/tunnel/linux/tunnel_routing.hpp"
#endif

namespace vardel::runtime {

struct ExpectedBypass {
  std::vector<std::string> broker_entries;
  std::string broker_name;     // empty: the broker is an address literal
  std::string helper_program;  // empty: not known
};

// Linux: the routing table and rule priorities the engine is handed.
inline std::string linux_routing_marks() {
#if defined(_WIN32)
  return "";
#else
  // Keys stand in byte order, which puts these two between interface_name and
  // route_exclude_address. The text ends with a line break but does not start with one, since the
  // surrounding document already supplies it.
  return "      \"iproute2_rule_index\": " + std::to_string(kTunnelFirstRulePriority) +
         ",\n      \"iproute2_table_index\": " + std::to_string(kTunnelRouteTable) + ",\n";
#endif
}

// Values go in unescaped, so a name or path given here must not hold a character that JSON
// escapes, such as a quote or a backslash.
inline std::string expected_tunnel_config(std::string_view interface_name, std::uint16_t socks_port,
                                          const ExpectedBypass& bypass) {
  // Continues the fixed exclusion list after fe80::/10, so each entry brings its comma in front,
  // and no entries add nothing.
  std::string broker;
  for (const auto& entry : bypass.broker_entries) broker += ",\n        \"" + entry + "\"";
  std::string broker_list;
  for (const auto& entry : bypass.broker_entries) {
    broker_list += std::string(broker_list.empty() ? "" : ",") + "\n          \"" + entry + "\"";
  }
  const std::string& name = bypass.broker_name;
  const std::string broker_name_lookup = name.empty() ? "" : R"(
      {
        "domain": [
          ")" + name + R"("
        ],
        "server": "local"
      },)";
  const std::string helper_rule = bypass.helper_program.empty() ? "" : R"(
      {
        "outbound": "direct",
        "process_path": [
          ")" + bypass.helper_program + R"("
        ]
      },)";
  const std::string broker_address_rule = broker_list.empty() ? "" : R"(
      {
        "ip_cidr": [)" + broker_list + R"(
        ],
        "outbound": "direct"
      },)";
  // Left out altogether for an address literal, not written as false; the key sorts between final
  // and rules.
  const std::string reverse_mapping = name.empty() ? "" : R"(
    "reverse_mapping": true,)";
  // A named broker gets this rule in addition to the one for its addresses, and directly after it.
  const std::string broker_name_rule = name.empty() ? "" : R"(
      {
        "domain": [
          ")" + name + R"("
        ],
        "outbound": "direct"
      },)";
  return R"({
  "dns": {
    "final": "local",)" + reverse_mapping + R"(
    "rules": [)" + broker_name_lookup + R"(
      {
        "query_type": [
          "A"
        ],
        "rewrite_ttl": 1,
        "server": "fakeip"
      },
      {
        "action": "predefined",
        "rcode": "NOERROR"
      }
    ],
    "servers": [
      {
        "inet4_range": "198.51.100.0/24",
        "tag": "fakeip",
        "type": "fakeip"
      },
      {
        "tag": "local",
        "type": "local"
      }
    ],
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "address": [
        "172.19.0.1/30",
        "fdfe:dcba:9876::1/126"
      ],
      "auto_route": true,
      "interface_name": ")" +
         std::string(interface_name) + R"(",
)" + linux_routing_marks() + R"(      "route_exclude_address": [
        "127.0.0.0/8",
        "10.0.0.0/8",
        "100.64.0.0/10",
        "169.254.0.0/16",
        "172.16.0.0/12",
        "192.168.0.0/16",
        "224.0.0.0/4",
        "::1/128",
        "fc00::/7",
        "fe80::/10")" +
         broker + R"(
      ],
)" + R"(      "stack": "mixed",
      "strict_route": true,
      "tag": "tun-in",
      "type": "tun"
    }
  ],
  "log": {
    "level": "info",
    "timestamp": true
  },
  "outbounds": [
    {
      "server": "127.0.0.1",
      "server_port": )" +
         std::to_string(socks_port) + R"(,
      "tag": "proxy",
      "type": "socks",
      "version": "5"
    },
    {
      "tag": "direct",
      "type": "direct"
    }
  ],
  "route": {
    "auto_detect_interface": true,
    "default_domain_resolver": "local",
    "final": "proxy",
    "rules": [)" + helper_rule + R"(
      {
        "action": "sniff"
      },
      {
        "action": "hijack-dns",
        "mode": "or",
        "rules": [
          {
            "protocol": "dns"
          },
          {
            "port": 53
          }
        ],
        "type": "logical"
      },
      {
        "action": "reject",
        "network": "udp"
      },)" + broker_address_rule + broker_name_rule + R"(
      {
        "ip_is_private": true,
        "outbound": "direct"
      }
    ]
  }
})";
}

}  // namespace vardel::runtime
