/*
 * Makes outgoing TCP connections and copies bytes between two connected sockets. Connect failures
 * come back as values in DirectConnection, while relay failures are thrown to the awaiting
 * session.
 */
#include "tools/dev-helper/relay.hpp"

#include <array>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace vardel::dev_helper {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Each chunk is written in full before the next read, so a slow receiver holds back the sender and
// at most 16 KiB wait here.
asio::awaitable<void> transfer(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    const auto [error, size] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (error == asio::error::eof) {
      std::error_code ignored;
      // Closes just the sending side, so the opposite direction can still deliver its remaining
      // data.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (error) throw std::system_error(error);
    co_await asio::async_write(to, asio::buffer(buffer.data(), size), asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<DirectConnection> connect_direct(const std::string& host, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  tcp::socket socket(executor);
  // The socket is returned unopened here; callers must check error before using it.
  if (resolve_error) co_return DirectConnection{resolve_error, std::move(socket)};
  // Tries the resolved endpoints in turn.
  const auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  (void)endpoint;
  co_return DirectConnection{connect_error, std::move(socket)};
}

asio::awaitable<void> relay(tcp::socket& client, tcp::socket& upstream) {
  using namespace asio::experimental::awaitable_operators;
  // The && waits for both transfers; if one throws, it cancels the other.
  co_await (transfer(client, upstream) && transfer(upstream, client));
}

// Brackets keep an IPv6 address apart from its port, as in [::1]:8080.
std::string describe(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace vardel::dev_helper
