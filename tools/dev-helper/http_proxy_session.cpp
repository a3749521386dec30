/*
 * Serves one HTTP proxy client on a coroutine. The outer function owns the client socket and turns
 * exceptions into log lines; the inner one reads the request head, has it parsed, connects along
 * the route and then hands both sockets to the relay. An oversized head, an unusable one and a
 * failed connect are answered with 431, 400 and 502 before the session ends.
 */
#include "tools/dev-helper/http_proxy_session.hpp"

#include <exception>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tools/dev-helper/event_log.hpp"
#include "tools/dev-helper/http_proxy_protocol.hpp"
#include "tools/dev-helper/relay.hpp"

namespace vardel::dev_helper {
namespace {

using asio::ip::tcp;
using asio::use_awaitable;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> run_http_proxy(tcp::socket& client, const std::string& peer, const UpstreamRoute& route) {
  std::string buffer;
  // The read may run past the terminator: head_size counts the bytes through the empty line, while
  // buffer can hold more. When the buffer reaches its limit without a terminator, the read ends
  // with not_found.
  const auto [read_error, head_size] = co_await asio::async_read_until(
      client, asio::dynamic_buffer(buffer, http::max_head_size), http::head_terminator, use_tuple);
  if (read_error == asio::error::not_found) {
    log_event("http {} rejected: request head larger than {} bytes", peer, http::max_head_size);
    co_await asio::async_write(client,
                               asio::buffer(http::error_response(431, "Request Header Fields Too Large",
                                                                 "request head too large")),
                               use_awaitable);
    co_return;
  }
  if (read_error) co_return;  // the client left before sending a whole head

  const auto request = http::parse_proxy_request(std::string_view(buffer).substr(0, head_size));
  if (!request) {
    log_event("http {} rejected: {}", peer, request.error());
    co_await asio::async_write(client, asio::buffer(http::error_response(400, "Bad Request", request.error())),
                               use_awaitable);
    co_return;
  }
  // Bytes that arrived together with the head. The relay reads from the socket alone, so they must
  // be sent on here or they are lost: with a 120-byte head and 150 bytes read, 30 remain.
  const std::string early_body = buffer.substr(head_size);
  const auto& target = request->target;

  auto upstream = co_await connect_upstream(route, target.host, target.port);
  if (upstream.error) {
    const std::string detail =
        fmt::format("cannot connect to {}:{}: {}", target.host, target.port, upstream.error.message());
    log_event("http {} {} failed: {}", peer, request->summary, detail);
    co_await asio::async_write(client, asio::buffer(http::error_response(502, "Bad Gateway", detail)),
                               use_awaitable);
    co_return;
  }

  // A tunnel client must see the 200 before any upstream byte, so it is written before the relay
  // starts.
  if (request->is_connect) {
    co_await asio::async_write(client, asio::buffer(http::connect_established), use_awaitable);
    if (!early_body.empty()) co_await asio::async_write(upstream.socket, asio::buffer(early_body), use_awaitable);
  } else {
    co_await asio::async_write(upstream.socket, asio::buffer(request->forward_head + early_body), use_awaitable);
  }
  log_event("http {} {} connected", peer, request->summary);
  co_await relay(client, upstream.socket);
}

}  // namespace

// The socket is taken by value so that it lives in this coroutine's frame; route is a reference
// and must outlive the session.
asio::awaitable<void> serve_http_proxy(tcp::socket client, const UpstreamRoute& route) {
  std::error_code ignored;
  const std::string peer = describe(client.remote_endpoint(ignored));
  try {
    co_await run_http_proxy(client, peer, route);
  } catch (const std::system_error& error) {
    if (error.code() != asio::error::eof && error.code() != asio::error::operation_aborted) {
      log_event("http {} ended: {}", peer, error.code().message());
    }
  } catch (const std::exception& error) {
    log_event("http {} ended: {}", peer, error.what());
  }
}

}  // namespace vardel::dev_helper
