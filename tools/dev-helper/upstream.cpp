#include "tools/dev-helper/upstream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tools/dev-helper/broker_connect.hpp"
#include "tools/dev-helper/event_log.hpp"
#include "tools/dev-helper/http_proxy_protocol.hpp"

namespace vardel::dev_helper {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Sends the CONNECT request and reads the broker's answer head; on success the
// connection then carries the destination's bytes. The head is read byte by byte so
// that nothing the destination sends after it is taken away from the relay.
asio::awaitable<std::error_code> open_tunnel(asio::ip::tcp::socket& broker, const std::string& host,
                                             std::uint16_t port) {
  const std::string request = broker_connect::request(host, port);
  const auto [write_error, written] = co_await asio::async_write(broker, asio::buffer(request), use_tuple);
  (void)written;
  if (write_error) co_return write_error;
  std::string head;
  char byte = 0;
  while (!head.ends_with(http::head_terminator)) {
    if (head.size() >= http::max_head_size) co_return asio::error::connection_refused;
    const auto [read_error, size] = co_await broker.async_read_some(asio::buffer(&byte, 1), use_tuple);
    if (read_error) co_return read_error;
    head.append(&byte, size);
  }
  if (auto granted = broker_connect::check_reply(head); !granted) {
    log_event("broker tunnel to {}:{} failed: {}", host, port, granted.error());
    co_return asio::error::connection_refused;
  }
  co_return std::error_code{};
}

}  // namespace

asio::awaitable<DirectConnection> connect_upstream(const UpstreamRoute& route, const std::string& host,
                                                   std::uint16_t port) {
  if (!route.broker) co_return co_await connect_direct(host, port);
  auto connection = co_await connect_direct(route.broker->host, route.broker->port);
  if (!connection.error) connection.error = co_await open_tunnel(connection.socket, host, port);
  co_return connection;
}

}  // namespace vardel::dev_helper
