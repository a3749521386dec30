#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tools/dev-helper/upstream.hpp"

namespace vardel::dev_helper {

// Serves one SOCKS5 client: no authentication, CONNECT only, then relays
// between the client and a connection to its target along the route.
asio::awaitable<void> serve_socks5(asio::ip::tcp::socket client, const UpstreamRoute& route);

}  // namespace vardel::dev_helper
