#pragma once
// "tunnel.json" as the engine must receive it, written out by hand; only the interface
// name, the SOCKS port and the broker entries vary.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tunnel/tunnel.hpp"

namespace vardel::runtime {

// Linux: the routing table and rule priorities the engine is handed.
inline std::string linux_routing_marks() {
#if defined(_WIN32)
  return "";
#else
  return "      \"iproute2_rule_index\": " + std::to_string(kTunnelFirstRulePriority) +
         ",\n      \"iproute2_table_index\": " + std::to_string(kTunnelRouteTable) + ",\n";
#endif
}

inline std::string expected_tunnel_config(std::string_view interface_name, std::uint16_t socks_port,
                                          const std::vector<std::string>& broker_entries) {
  std::string broker;
  for (const auto& entry : broker_entries) broker += ",\n        \"" + entry + "\"";
  return R"({
  "dns": {
    "final": "local",
    "servers": [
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
    "rules": [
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
      },
      {
        "ip_is_private": true,
        "outbound": "direct"
      }
    ]
  }
})";
}

}  // namespace vardel::runtime
