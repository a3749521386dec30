#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace vardel::dev_helper {

struct DirectConnection {
  std::error_code error;
  asio::ip::tcp::socket socket;
};

// Resolves `host` (a name or an address literal) and connects to the first
// address that answers.
asio::awaitable<DirectConnection> connect_direct(const std::string& host, std::uint16_t port);

// Copies both directions until each has seen end of stream; an end of stream
// is passed on as a half close. An error in either direction ends both.
asio::awaitable<void> relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream);

std::string describe(const asio::ip::tcp::endpoint& endpoint);

}  // namespace vardel::dev_helper
