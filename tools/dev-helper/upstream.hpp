#pragma once
// How the helper reaches a destination: straight to it, or, when a broker is set,
// through a tunnel that the broker opens as an HTTP CONNECT proxy.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tools/dev-helper/relay.hpp"
#include "tools/dev-helper/upstream_route.hpp"

namespace vardel::dev_helper {

// A connection that carries bytes to host:port. A broker that cannot be reached or
// refuses the tunnel gives the error of that step (a refusal: connection_refused).
asio::awaitable<DirectConnection> connect_upstream(const UpstreamRoute& route, const std::string& host,
                                                   std::uint16_t port);

}  // namespace vardel::dev_helper
