#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace vardel::dev_helper {

using Session = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

// Opens a listening socket on host:port (0 = any free port). The address is
// never marked reusable: a port someone else holds is a failure, not shared.
std::expected<asio::ip::tcp::acceptor, std::string> open_listener(const asio::any_io_executor& executor,
                                                                   const std::string& host, std::uint16_t port);

// Accepts for as long as the acceptor is open, one `serve` coroutine per
// connection. Accept errors are logged and retried after a short pause.
asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, Session serve, std::string kind);

}  // namespace vardel::dev_helper
