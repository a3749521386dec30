#pragma once
// The HTTP CONNECT exchange with the broker, as text: what the helper sends to open a
// tunnel to a destination, and whether the broker's answer grants it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vardel::dev_helper::broker_connect {

// "CONNECT host:port HTTP/1.1" with a matching Host header; an IPv6 host is bracketed.
std::string request(std::string_view host, std::uint16_t port);

// The answer's head (status line and headers, with or without the blank line): success
// for any 2xx status, otherwise its status line.
std::expected<void, std::string> check_reply(std::string_view head);

}  // namespace vardel::dev_helper::broker_connect
