#include "tools/dev-helper/http_proxy_protocol.hpp"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/integer.hpp"

namespace vardel::dev_helper::http {
namespace {

using common::equals_ignoring_ascii_case;
using common::starts_with_ignoring_ascii_case;

// Accepts a bare line feed as well as CRLF. Blank lines at the end are dropped, so
// "A\r\nB\r\n\r\n" gives "A" and "B", and a head of nothing but line ends gives no lines at all.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto end = head.find('\n');
    auto line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A line without a colon yields an empty name, which matches none of the header checks.
std::string_view header_name(std::string_view line) {
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
}

// Hop-by-hop headers meant for this proxy, not for the origin.
bool is_hop_header(std::string_view name) {
  return starts_with_ignoring_ascii_case(name, "proxy-") || equals_ignoring_ascii_case(name, "connection") ||
         equals_ignoring_ascii_case(name, "keep-alive");
}

// Digits only: an authority's port has no sign.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  const auto value = common::parse_integer<std::uint16_t>(text);
  // Port 0 is refused too, as it names no destination that could be connected to.
  if (text.starts_with('+') || !value || *value == 0) return std::unexpected("invalid port: " + std::string(text));
  return *value;
}

struct RequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view version;
};

std::expected<RequestLine, std::string> parse_request_line(std::string_view line) {
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return std::unexpected(std::string("malformed request line"));
  RequestLine parts{line.substr(0, first), line.substr(first + 1, last - first - 1), line.substr(last + 1)};
  if (parts.method.empty() || parts.target.empty() || parts.target.find(' ') != std::string_view::npos ||
      !parts.version.starts_with("HTTP/1.")) {
    return std::unexpected(std::string("malformed request line"));
  }
  return parts;
}

}  // namespace

std::expected<HostPort, std::string> parse_authority(std::string_view authority,
                                                     std::optional<std::uint16_t> default_port) {
  // Drops user information up to the last '@': "user:pw@host:81" goes on as "host:81", so its
  // colon is not mistaken for the port's.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid host: " + std::string(authority));
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:8080" gives host "::1" and rest ":8080", while
    // "[::1]x" is refused.
    if (!rest.empty() && !rest.starts_with(':')) return std::unexpected("invalid host: " + std::string(authority));
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    // A colon left in the host means an IPv6 address without brackets, where the port cannot be
    // told apart: "::1" splits into host ":" and rest ":1" and ends here.
    if (host.find(':') != std::string_view::npos) return std::unexpected("invalid host: " + std::string(authority));
  }
  if (host.empty()) return std::unexpected("missing host in " + std::string(authority));

  HostPort result{std::string(host), 0};
  // The default applies only when there is no colon; "host:" has the rest ":" and goes to
  // parse_port with an empty text.
  if (rest.empty()) {
    if (!default_port) return std::unexpected("missing port in " + std::string(authority));
    result.port = *default_port;
    return result;
  }
  auto port = parse_port(rest.substr(1));
  if (!port) return std::unexpected(port.error());
  result.port = *port;
  return result;
}

std::expected<ProxyRequest, std::string> parse_proxy_request(std::string_view head) {
  const auto lines = split_lines(head);
  if (lines.empty()) return std::unexpected(std::string("empty request"));
  auto line = parse_request_line(lines.front());
  if (!line) return std::unexpected(line.error());

  ProxyRequest request;
  request.summary = fmt::format("{} {}", line->method, line->target);

  if (line->method == "CONNECT") {
    // No default port is given, so a CONNECT target has to name one. No forward head is built for
    // a tunnel.
    auto target = parse_authority(line->target, std::nullopt);
    if (!target) return std::unexpected(target.error());
    request.is_connect = true;
    request.target = std::move(*target);
    return request;
  }

  constexpr std::string_view scheme = "http://";
  if (!starts_with_ignoring_ascii_case(line->target, scheme)) {
    return std::unexpected("not an absolute http:// request target: " + std::string(line->target));
  }
  const auto after_scheme = line->target.substr(scheme.size());
  const auto path_start = after_scheme.find_first_of("/?#");
  const auto authority = after_scheme.substr(0, path_start);
  auto target = parse_authority(authority, 80);
  if (!target) return std::unexpected(target.error());
  std::string path(path_start == std::string_view::npos ? std::string_view{} : after_scheme.substr(path_start));
  if (const auto fragment = path.find('#'); fragment != std::string::npos) path.erase(fragment);
  if (!path.starts_with('/')) path.insert(0, "/");

  std::string forward = fmt::format("{} {} {}\r\n", line->method, path, line->version);
  bool has_host = false;
  for (const auto header : std::span(lines).subspan(1)) {
    const auto name = header_name(header);
    if (is_hop_header(name)) continue;
    if (equals_ignoring_ascii_case(name, "host")) has_host = true;
    forward.append(header).append("\r\n");
  }
  if (!has_host) forward.append("Host: ").append(authority).append("\r\n");
  // Replaces the client's own Connection header, dropped in the loop, and asks the origin to close
  // after this one response.
  forward.append("Connection: close\r\n\r\n");

  request.target = std::move(*target);
  request.forward_head = std::move(forward);
  return request;
}

std::string error_response(int status, std::string_view reason, std::string_view detail) {
  // The line feed is part of the body before its size is taken: a detail of "no" is sent with
  // Content-Length 3.
  const std::string body = fmt::format("{}\n", detail);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

}  // namespace vardel::dev_helper::http
