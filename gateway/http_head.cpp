/*
 * Collects an HTTP proxy client's request head, extracts its login and rebuilds the head for the
 * upstream server. HeadBuffer gathers reads until the blank line, parse_request_head splits those
 * bytes into a RequestHead, read_proxy_auth decodes its credentials, and build_upstream_request
 * writes it out again. Failures travel as plain text and response_for_failure picks the HTTP
 * status by matching that text, so their wording matters.
 */
#include "gateway/http_head.hpp"

#include <fmt/format.h>

#include "gateway/base64.hpp"
#include "gateway/text.hpp"

namespace vardel::gateway::http {
namespace {

constexpr std::string_view head_end = "\r\n\r\n";
constexpr std::string_view proxy_authorization = "proxy-authorization";

// Text without CR LF gives a single line, so the result holds at least one entry even for empty
// input.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      return lines;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
}

}  // namespace

std::expected<bool, std::string> HeadBuffer::append(std::string_view chunk) {
  // Bytes searched before cannot hold the end on their own: only the new ones,
  // and the three before them, can complete it.
  const std::size_t first_candidate = buffer_.size() < head_end.size() ? 0 : buffer_.size() - (head_end.size() - 1);
  buffer_.append(chunk);
  // The limit counts everything buffered, including body bytes behind the head, and is tested
  // before the search.
  if (buffer_.size() > header_limit) return std::unexpected("http request headers too large");
  // With 10 bytes held before this read, the search starts at index 7.
  return buffer_.find(head_end, first_candidate) != std::string::npos;
}

std::expected<RequestHead, std::string> parse_request_head(std::string_view buffer) {
  const auto end = buffer.find(head_end);
  if (end == std::string_view::npos) return std::unexpected(std::string(closed_before_head));
  RequestHead out;
  out.rest = std::string(buffer.substr(end + head_end.size()));
  const auto lines = split_lines(buffer.substr(0, end));
  // A buffer that begins with CR LF fails here, since its first line is empty.
  if (lines.empty() || lines.front().empty()) return std::unexpected("missing http request line");
  out.request_line = std::string(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (line.empty()) continue;
    // Only the first colon splits, so "Host: a:80" becomes "Host" and "a:80".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid http header");
    out.headers.push_back({std::string(trim_latin1(line.substr(0, colon))),
                           std::string(trim_latin1(line.substr(colon + 1)))});
  }
  return out;
}

std::expected<Credentials, std::string> read_proxy_auth(const std::vector<Header>& headers) {
  const Header* found = nullptr;
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, proxy_authorization)) {
      found = &header;
      break;
    }
  }
  // The first match decides: if its value is empty, a later header is not tried.
  if (found == nullptr || found->value.empty()) return std::unexpected("missing proxy authorization");
  const std::string_view value = found->value;
  // Without a space the whole value becomes the scheme and the remainder is empty, which the check
  // below rejects.
  const auto space = value.find(' ');
  const auto scheme = value.substr(0, space);
  const auto remainder =
      space == std::string_view::npos ? std::string_view{} : trim_latin1(value.substr(space + 1));
  if (!equals_ignoring_ascii_case(scheme, "basic") || remainder.empty()) {
    return std::unexpected("unsupported proxy auth scheme");
  }
  const auto decoded = decode_base64_strict(remainder);
  if (!decoded) return std::unexpected("invalid proxy auth encoding");
  // The challenge asks for UTF-8, but many clients (Python's requests among them)
  // send ISO-8859-1 whatever it says; bytes that are not UTF-8 are read that way.
  const std::string text = is_valid_utf8(*decoded) ? *decoded : latin1_to_utf8(*decoded);
  // A user name cannot contain a colon but a password can: "a:b:c" yields "a" and "b:c".
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::unexpected("invalid proxy auth payload");
  return Credentials{text.substr(0, colon), text.substr(colon + 1)};
}

std::string build_upstream_request(const RequestHead& head) {
  std::string out = head.request_line + "\r\n";
  for (const auto& header : head.headers) {
    if (equals_ignoring_ascii_case(header.name, proxy_authorization)) continue;
    out += header.name + ": " + header.value + "\r\n";
  }
  out += "\r\n";
  // Body bytes that arrived with the head are already off the socket, so they must go out here or
  // be lost.
  out += head.rest;
  return out;
}

std::string error_response(int code, std::string_view reason, const std::vector<Header>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, reason);
  for (const auto& header : headers) out += header.name + ": " + header.value + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string proxy_auth_required_response() {
  return error_response(407, "Proxy Authentication Required",
                        {{"Proxy-Authenticate", "Basic realm=\"Vardel\", charset=\"UTF-8\""}, {"Content-Length", "0"}});
}

std::string bad_request_response() {
  return error_response(400, "Bad Request", {{"Content-Length", "0"}});
}

std::string bad_gateway_response() {
  return error_response(502, "Bad Gateway", {{"Content-Length", "0"}});
}

std::string response_for_failure(std::string_view failure) {
  // The failures of read_proxy_auth all contain "proxy auth", so each of them leads to the 407
  // challenge.
  if (failure.find("proxy auth") != std::string_view::npos) return proxy_auth_required_response();
  for (std::string_view head_failure :
       {closed_before_head, std::string_view("http request headers too large"),
        std::string_view("missing http request line"), std::string_view("invalid http header")}) {
    // This is an exact match: the texts must stay identical to those returned by
    // HeadBuffer::append and parse_request_head, otherwise the client gets 502 instead of 400.
    if (failure == head_failure) return bad_request_response();
  }
  return bad_gateway_response();
}

}  // namespace vardel::gateway::http
