#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tools/dev-helper/upstream.hpp"

namespace vardel::dev_helper {

// Serves one HTTP proxy client: a CONNECT tunnel, or one absolute-form request
// forwarded in origin form over a connection along the route.
asio::awaitable<void> serve_http_proxy(asio::ip::tcp::socket client, const UpstreamRoute& route);

}  // namespace vardel::dev_helper
