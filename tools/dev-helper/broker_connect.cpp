/*
 * Formats the request and judges the reply of an HTTP CONNECT exchange as plain text, leaving the
 * sending and receiving to the caller.
 */
#include "tools/dev-helper/broker_connect.hpp"

#include <fmt/format.h>

namespace vardel::dev_helper::broker_connect {

std::string request(std::string_view host, std::uint16_t port) {
  // Brackets keep the port's colon apart from the address's own: "::1" with 443 becomes
  // "[::1]:443".
  const bool ipv6 = host.find(':') != std::string_view::npos;
  const std::string authority = ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
}

std::expected<void, std::string> check_reply(std::string_view head) {
  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.x NNN reason"
  const auto space = status_line.find(' ');
  const bool http = status_line.starts_with("HTTP/1.");
  // Guarantees three characters after the space, so code[0] below exists: "HTTP/1.1 200" has its
  // space at 8 and just reaches the required 12.
  if (!http || space == std::string_view::npos || status_line.size() < space + 4) {
    return std::unexpected("broker answered no HTTP status: \"" + std::string(status_line) + "\"");
  }
  const std::string_view code = status_line.substr(space + 1, 3);
  if (code[0] == '2' && code.find_first_not_of("0123456789") == std::string_view::npos) return {};
  return std::unexpected("broker refused the tunnel: \"" + std::string(status_line) + "\"");
}

}  // namespace vardel::dev_helper::broker_connect
