#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace vardel::dev_helper {

// Serves one SOCKS5 client: no authentication, CONNECT only, then relays
// between the client and a direct connection to its target.
asio::awaitable<void> serve_socks5(asio::ip::tcp::socket client);

}  // namespace vardel::dev_helper
