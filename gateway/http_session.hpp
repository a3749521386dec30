#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "gateway/config.hpp"
#include "gateway/relay.hpp"

namespace vardel::gateway {

// Serves one HTTP proxy client: checks the Basic Proxy-Authorization of the
// first request head, passes the head on without it, then relays. Never throws;
// both connections are closed when it returns.
asio::awaitable<void> handle_http_client(asio::ip::tcp::socket client, const GatewaySettings& settings,
                                         RelayMethod relay);

}  // namespace vardel::gateway
