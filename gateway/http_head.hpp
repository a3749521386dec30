#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::gateway::http {

inline constexpr std::size_t header_limit = 65536;  // HTTP_HEADER_LIMIT
inline constexpr std::size_t read_chunk = 4096;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// Bytes are kept as they arrived: one char per byte (ISO-8859-1).
struct RequestHead {
  std::string request_line;
  std::vector<Header> headers;
  std::string rest;
};

struct Credentials {
  std::string username;
  std::string password;
};

// Collects reads until the head is complete.
class HeadBuffer {
 public:
  // Appends one read. Answers true once the buffer holds CR LF CR LF, or the
  // failure "http request headers too large" once it holds more than the limit.
  // Each call looks only at the bytes that can complete CR LF CR LF, so a head
  // that arrives one byte at a time costs time in proportion to its length.
  std::expected<bool, std::string> append(std::string_view chunk);
  const std::string& bytes() const { return buffer_; }

 private:
  std::string buffer_;
};

inline constexpr std::string_view closed_before_head = "client closed before sending request headers";

// Splits a buffer that holds CR LF CR LF into request line, headers and rest.
std::expected<RequestHead, std::string> parse_request_head(std::string_view buffer);

// Basic credentials from the first Proxy-Authorization header, as UTF-8: decoded
// bytes that are not UTF-8 are read as ISO-8859-1.
std::expected<Credentials, std::string> read_proxy_auth(const std::vector<Header>& headers);

// The head again without any Proxy-Authorization header, followed by the rest.
std::string build_upstream_request(const RequestHead& head);

std::string error_response(int code, std::string_view reason, const std::vector<Header>& headers);

std::string proxy_auth_required_response();  // 407
std::string bad_request_response();           // 400
std::string bad_gateway_response();           // 502

// The response a failed request gets, chosen by the failure's text.
std::string response_for_failure(std::string_view failure);

}  // namespace vardel::gateway::http
