#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "gateway/config.hpp"
#include "gateway/relay.hpp"

namespace vardel::gateway {

// Serves one SOCKS5 client: username/password check, CONNECT through the
// upstream SOCKS5 proxy without authentication, then the relay. Never throws;
// both connections are closed when it returns.
asio::awaitable<void> handle_socks_client(asio::ip::tcp::socket client, const GatewaySettings& settings,
                                          RelayMethod relay);

}  // namespace vardel::gateway
