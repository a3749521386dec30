/*
 * Names a session's peer, writes whole buffers and connects to the upstream, with the network
 * waits as coroutines. use_tuple makes Asio hand back the error code as a value instead of
 * throwing, and failures travel to the caller as a SessionFault with early_end false.
 * connect_upstream first reads the host as a literal address and turns to the resolver only if
 * that fails.
 */
#include "gateway/session_io.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "gateway/peer_text.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

namespace vardel::gateway {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

SessionFault failure(const std::error_code& error) { return {false, error.message()}; }

}  // namespace

std::string peer_text(const tcp::socket& socket) {
  std::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error) return "unknown";
  const auto address = endpoint.address();
  if (address.is_v4()) return ipv4_peer_text(address.to_string(), endpoint.port());
  // The IPv4 return above guarantees that the endpoint holds a sockaddr_in6 here.
  const auto* raw = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
  auto v6 = address.to_v6();
  // The scope id has its own place in the text. Left in the address, to_string would append it
  // after a percent sign, so fe80::1 with scope 3 is cleared first and gives ('fe80::1', 5555, 0,
  // 3).
  v6.scope_id(0);
  // The flow information is kept in network byte order and the scope id in host order, so only the
  // first is converted.
  return ipv6_peer_text(v6.to_string(), endpoint.port(), ntohl(raw->sin6_flowinfo), raw->sin6_scope_id);
}

// The span is not a copy: the caller must keep the bytes alive until this coroutine ends.
// async_write repeats partial writes itself, so without an error written equals the full size.
asio::awaitable<SessionResult<void>> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                                     use_tuple);
  if (error) co_return std::unexpected(failure(error));
  co_return SessionResult<void>{};
}

asio::awaitable<SessionResult<void>> write_all(tcp::socket& socket, std::string_view bytes) {
  co_return co_await write_all(
      socket, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

asio::awaitable<SessionResult<void>> connect_upstream(tcp::socket& upstream, const std::string& host,
                                                      std::uint16_t port) {
  std::error_code not_literal;
  // An error here only means that host is a name, so it is not reported.
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    // An address needs no resolver round trip (which runs on a helper thread).
    auto [connect_error] = co_await upstream.async_connect(tcp::endpoint(literal, port), use_tuple);
    if (connect_error) {
      co_return std::unexpected(SessionFault{
          false, fmt::format("cannot connect to upstream {}:{}: {}", host, port, connect_error.message())});
    }
    // A connection without this option still works, only with possible delays for small writes, so
    // a failure to set it does not count.
    std::error_code ignored;
    upstream.set_option(tcp::no_delay(true), ignored);
    co_return SessionResult<void>{};
  }
  tcp::resolver resolver(upstream.get_executor());
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (resolve_error) {
    co_return std::unexpected(SessionFault{
        false, fmt::format("cannot resolve upstream {}:{}: {}", host, port, resolve_error.message())});
  }
  // Tries the endpoints in the resolver's order until one connects; if none does, the error is
  // that of the last attempt.
  auto [connect_error, endpoint] = co_await asio::async_connect(upstream, endpoints, use_tuple);
  if (connect_error) {
    co_return std::unexpected(SessionFault{
        false, fmt::format("cannot connect to upstream {}:{}: {}", host, port, connect_error.message())});
  }
  std::error_code ignored;
  upstream.set_option(tcp::no_delay(true), ignored);
  co_return SessionResult<void>{};
}

void close_quietly(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace vardel::gateway
