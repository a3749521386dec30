#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace vardel::dev_helper {

// Serves one HTTP proxy client: a CONNECT tunnel, or one absolute-form request
// forwarded in origin form over a direct connection.
asio::awaitable<void> serve_http_proxy(asio::ip::tcp::socket client);

}  // namespace vardel::dev_helper
