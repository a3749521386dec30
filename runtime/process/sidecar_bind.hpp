#pragma once
// The socket options every sidecar binds its listeners with on this system, which the
// port probe's own bind must share (process/linux/ and process/windows/).
#include <asio/ip/tcp.hpp>

namespace vardel::runtime {

// Sets them on the opened acceptor before it binds; false when one cannot be set.
bool bind_as_sidecars_do(asio::ip::tcp::acceptor& acceptor);

}  // namespace vardel::runtime
