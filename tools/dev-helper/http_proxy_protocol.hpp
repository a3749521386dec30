#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::dev_helper::http {

inline constexpr std::string_view head_terminator = "\r\n\r\n";
inline constexpr std::size_t max_head_size = 64 * 1024;
inline constexpr std::string_view connect_established = "HTTP/1.1 200 Connection established\r\n\r\n";

struct HostPort {
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 0;
};

// What the proxy does with one request head.
struct ProxyRequest {
  bool is_connect = false;
  HostPort target;
  // For a forwarded request: the head to send to the origin (origin-form
  // request line, Proxy-* and connection headers removed, "Connection: close").
  std::string forward_head;
  // For the log: method and the request target as the client sent it.
  std::string summary;
};

// "host:port", "[v6]:port", or without ":port" when a default port is given.
std::expected<HostPort, std::string> parse_authority(std::string_view authority,
                                                     std::optional<std::uint16_t> default_port);

// Parses a request head up to and including its empty line. A CONNECT must name
// host and port; every other method must use an absolute "http://" target.
std::expected<ProxyRequest, std::string> parse_proxy_request(std::string_view head);

// A short plain-text response that ends the connection.
std::string error_response(int status, std::string_view reason, std::string_view detail);

}  // namespace vardel::dev_helper::http
