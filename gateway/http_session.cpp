/*
 * Drives one HTTP proxy connection from its first byte to its close. handle_http_client owns both
 * sockets and the deadline, while serve_http runs the steps in order: read the head, check the
 * login, disarm the deadline, connect upstream, send the rebuilt head, relay. A fault returns to
 * handle_http_client, which logs it, answers the client if its socket is still open, and closes
 * both sides.
 */
#include "gateway/http_session.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "gateway/handshake_deadline.hpp"
#include "gateway/http_head.hpp"
#include "gateway/log_text.hpp"
#include "gateway/logging.hpp"
#include "gateway/session_io.hpp"
#include "gateway/text.hpp"

namespace vardel::gateway {
namespace {

using asio::ip::tcp;

SessionFault failure(std::string text) { return {false, std::move(text)}; }

asio::awaitable<SessionResult<http::RequestHead>> read_http_request(tcp::socket& client) {
  http::HeadBuffer buffer;
  std::array<char, http::read_chunk> chunk{};
  while (true) {
    auto [error, count] =
        co_await client.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
    // End of stream after a partial head is treated like one with no bytes at all, and leads to a
    // 400.
    if (error == asio::error::eof) co_return std::unexpected(failure(std::string(http::closed_before_head)));
    if (error) co_return std::unexpected(failure(error.message()));
    auto complete = buffer.append(std::string_view(chunk.data(), count));
    if (!complete) co_return std::unexpected(failure(complete.error()));
    if (*complete) break;
  }
  auto head = http::parse_request_head(buffer.bytes());
  if (!head) co_return std::unexpected(failure(head.error()));
  co_return std::move(*head);
}

asio::awaitable<SessionResult<void>> serve_http(tcp::socket& client, tcp::socket& upstream,
                                                const GatewaySettings& settings, RelayMethod relay,
                                                const std::string& peer, HandshakeDeadline& deadline) {
  auto head = co_await read_http_request(client);
  if (!head) co_return std::unexpected(head.error());
  auto credentials = http::read_proxy_auth(head->headers);
  if (!credentials) co_return std::unexpected(failure(credentials.error()));

  // Both comparisons always run, each in time independent of the content.
  const bool user_ok = constant_time_equals(credentials->username, settings.username);
  const bool password_ok = constant_time_equals(credentials->password, settings.password);
  if (!(user_ok & password_ok)) {
    log_warning(fmt::format("gateway http auth failed peer={} user={}", peer,
                            loggable_user_name(credentials->username)));
    co_await write_all(client, http::proxy_auth_required_response());
    // Reported as success because the reply and the log line are already done; a fault here would
    // make handle_http_client send a second response.
    co_return SessionResult<void>{};
  }
  // The deadline covers only the steps above, so a slow upstream connect or a long relay does not
  // trip it.
  deadline.disarm();

  if (auto connected = co_await connect_upstream(upstream, settings.target_host, settings.target_port);
      !connected) {
    co_return connected;
  }
  if (auto sent = co_await write_all(upstream, http::build_upstream_request(*head)); !sent) co_return sent;
  log_info(fmt::format("gateway http ok peer={} request={}", peer, loggable_latin1(head->request_line)));
  if (auto error = co_await relay_both_ways(client, upstream, relay)) {
    co_return std::unexpected(failure(error.message()));
  }
  co_return SessionResult<void>{};
}

}  // namespace

// The coroutine holds settings by reference across suspensions, so their owner must outlive it.
asio::awaitable<void> handle_http_client(tcp::socket client, const GatewaySettings& settings,
                                         RelayMethod relay) {
  const std::string peer = peer_text(client);
  // The deadline keeps a pointer to client, so client must not be moved while the deadline is
  // armed.
  HandshakeDeadline deadline(client, handshake_time_limit);
  tcp::socket upstream(client.get_executor());
  try {
    auto outcome = co_await serve_http(client, upstream, settings, relay, peer, deadline);
    // Tested first, because the close by the deadline makes the pending operation fail, which
    // would otherwise be logged as an ordinary request failure.
    if (!outcome && deadline.expired()) {
      log_warning(fmt::format("gateway handshake timed out peer={}", peer));
    } else if (!outcome) {
      log_warning(fmt::format("gateway request failed peer={} error={}", peer, loggable_utf8(outcome.error().text)));
      if (client.is_open()) co_await write_all(client, http::response_for_failure(outcome.error().text));
    }
  } catch (const std::exception& e) {
    // co_await is not allowed in a catch handler, so an exception ends the session without a
    // response.
    log_warning(fmt::format("gateway request failed peer={} error={}", peer, loggable_utf8(e.what())));
  }
  close_quietly(upstream);
  close_quietly(client);
}

}  // namespace vardel::gateway
