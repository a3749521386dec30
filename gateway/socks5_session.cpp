/*
 * Runs one SOCKS5 session as a chain of coroutines. handle_socks_client owns both sockets and
 * turns the outcome into a log line and, for some faults, an error reply; serve_socks reads the
 * client's messages, has the target requested from the upstream, passes the reply back and then
 * relays. Faults travel up as SessionFault values, while a session whose client has already been
 * answered ends as success. Each side's handshake is read through one HandshakeBuffer, and bytes
 * that arrived past its last message are carried along and written before the relay starts.
 */
#include "gateway/socks5_session.hpp"

#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "gateway/handshake_buffer.hpp"
#include "gateway/handshake_deadline.hpp"
#include "gateway/log_text.hpp"
#include "gateway/logging.hpp"
#include "gateway/session_io.hpp"
#include "gateway/socks5_codec.hpp"
#include "gateway/text.hpp"

namespace vardel::gateway {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

SessionFault failure(std::string text) { return {false, std::move(text)}; }

// Only `incomplete` counts as an early end, which handle_socks_client logs without sending an
// error reply; every other fault keeps its text for the log.
SessionFault session_fault(const socks5::HandshakeError& error) {
  return {error.fault == socks5::HandshakeFault::incomplete, error.text};
}

// Reads until the parser has a whole message at the front of the buffer. Every
// read takes whatever has arrived, so one read usually serves several fields.
template <typename Message>
asio::awaitable<std::expected<Message, socks5::HandshakeError>> read_message(tcp::socket& socket,
                                                                           socks5::HandshakeBuffer& buffer,
                                                                           socks5::Parser<Message> parse) {
  while (true) {
    // Parsing comes before reading: the previous read may already have brought this message in,
    // and a peer waiting for an answer would send nothing more to wake a read.
    auto message = socks5::take_message(buffer, parse);
    // Only `incomplete` leads to another read; a whole message, or a fault that more bytes cannot
    // mend, ends the loop.
    if (message || message.error().fault != socks5::HandshakeFault::incomplete) co_return message;
    const auto space = buffer.space();
    auto [error, count] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
    // End of stream is reported as `incomplete`, so session_fault marks it as an early end, unlike
    // the other read errors below.
    if (error == asio::error::eof) {
      co_return std::unexpected(socks5::HandshakeError{socks5::HandshakeFault::incomplete, "end of stream"});
    }
    if (error) co_return std::unexpected(socks5::HandshakeError{socks5::HandshakeFault::failure, error.message()});
    buffer.commit(count);
  }
}

// What an authenticated client asked for, and the bytes it sent after the request.
struct ClientRequest {
  socks5::Target target;
  // Written to the upstream only after it has accepted the CONNECT; dropped otherwise.
  Bytes early_bytes;
};

// Greeting, username/password and the request. Answers nothing when the client
// was turned away (and told so) without a failure.
asio::awaitable<SessionResult<std::optional<ClientRequest>>> read_client_request(tcp::socket& client,
                                                                                const GatewaySettings& settings,
                                                                                const std::string& peer,
                                                                                HandshakeDeadline& deadline) {
  // Shared by all three messages, since a read made for one may bring in the start of the next.
  socks5::HandshakeBuffer buffer;
  auto greeting = co_await read_message(client, buffer, &socks5::parse_greeting);
  if (!greeting) co_return std::unexpected(session_fault(greeting.error()));
  const auto choice = socks5::method_choice(greeting->methods);
  if (auto sent = co_await write_all(client, choice); !sent) co_return std::unexpected(sent.error());
  if (choice[1] != socks5::method_username_password) {
    // Usually a client that was given no credentials: the one trace its user can find.
    log_warning(fmt::format("gateway auth methods refused peer={} methods={}", peer,
                            socks5::method_list_text(greeting->methods)));
    // An empty optional is not a fault, so handle_socks_client adds no error reply to the answer
    // already sent.
    co_return std::nullopt;
  }

  auto credentials = co_await read_message(client, buffer, &socks5::parse_credentials);
  if (!credentials) co_return std::unexpected(session_fault(credentials.error()));
  // Both comparisons always run, each in time independent of the content.
  const bool user_ok = constant_time_equals(credentials->username, settings.username);
  const bool password_ok = constant_time_equals(credentials->password, settings.password);
  const bool accepted = user_ok & password_ok;
  if (auto sent = co_await write_all(client, socks5::auth_status(accepted)); !sent) {
    co_return std::unexpected(sent.error());
  }
  if (!accepted) {
    log_warning(fmt::format("gateway auth failed peer={} user={}", peer, loggable_user_name(credentials->username)));
    co_return std::nullopt;
  }
  // The time limit covers the greeting and the credentials; an accepted client's request and the
  // upstream connection run without it.
  deadline.disarm();

  auto request = co_await read_message(client, buffer, &socks5::parse_request);
  // bad_request gets its own reply code here and ends the session without a fault; the other
  // faults go up to handle_socks_client.
  if (!request && request.error().fault == socks5::HandshakeFault::bad_request) {
    auto sent = co_await write_all(client, socks5::error_reply(socks5::reply_command_not_supported));
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::nullopt;
  }
  if (!request) co_return std::unexpected(session_fault(request.error()));
  co_return ClientRequest{std::move(*request), buffer.take_unread()};
}

// The upstream's reply, and whatever it sent right after it.
struct UpstreamReply {
  socks5::Reply reply;
  Bytes early_bytes;
};

// Connects to the upstream SOCKS5 proxy without authentication and asks it to
// CONNECT to the client's target, passed on byte for byte.
asio::awaitable<SessionResult<UpstreamReply>> request_upstream(tcp::socket& upstream,
                                                               const GatewaySettings& settings,
                                                               const socks5::Target& target) {
  if (auto connected = co_await connect_upstream(upstream, settings.target_host, settings.target_port);
      !connected) {
    co_return std::unexpected(connected.error());
  }
  if (auto sent = co_await write_all(upstream, socks5::upstream_greeting); !sent) {
    co_return std::unexpected(sent.error());
  }
  // Separate from the client's buffer; it spans the method choice and the reply, so that bytes
  // read past either are kept.
  socks5::HandshakeBuffer buffer;
  auto no_auth = co_await read_message(upstream, buffer, &socks5::parse_upstream_choice);
  if (!no_auth) co_return std::unexpected(session_fault(no_auth.error()));
  if (!*no_auth) co_return std::unexpected(failure("upstream socks rejected no-auth method"));
  if (auto sent = co_await write_all(upstream, socks5::upstream_request(target.atyp, target.address, target.port));
      !sent) {
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await read_message(upstream, buffer, &socks5::parse_reply);
  if (!reply) co_return std::unexpected(session_fault(reply.error()));
  co_return UpstreamReply{std::move(*reply), buffer.take_unread()};
}

asio::awaitable<SessionResult<void>> serve_socks(tcp::socket& client, tcp::socket& upstream,
                                                 const GatewaySettings& settings, RelayMethod relay,
                                                 const std::string& peer, HandshakeDeadline& deadline) {
  auto request = co_await read_client_request(client, settings, peer, deadline);
  if (!request) co_return std::unexpected(request.error());
  // Two layers: the outer one holds a fault, the inner one is empty when the client was turned
  // away and answered, which counts as a normal end.
  if (!*request) co_return SessionResult<void>{};
  const auto& target = (*request)->target;

  auto answer = co_await request_upstream(upstream, settings, target);
  if (!answer) co_return std::unexpected(answer.error());
  // The reply unchanged, and in the same write whatever the upstream sent after it.
  Bytes to_client = std::move(answer->reply.bytes);
  to_client.insert(to_client.end(), answer->early_bytes.begin(), answer->early_bytes.end());
  if (auto sent = co_await write_all(client, to_client); !sent) co_return sent;

  const auto code = answer->reply.code;
  const auto target_port = socks5::port_value(target.port);
  // The client already has the upstream's refusal, so this ends as success; a fault would make
  // handle_socks_client write a second reply after it.
  if (code != 0) {
    log_warning(fmt::format("gateway connect failed peer={} target={}:{} code={}", peer,
                            loggable_utf8(target.host), target_port, code));
    co_return SessionResult<void>{};
  }
  log_info(fmt::format("gateway connect ok peer={} target={}:{}", peer, loggable_utf8(target.host), target_port));
  // These bytes precede anything the relay will read from the client, so they must reach the
  // upstream first to keep the stream in order.
  if (const auto& early = (*request)->early_bytes; !early.empty()) {
    if (auto sent = co_await write_all(upstream, early); !sent) co_return sent;
  }
  if (auto error = co_await relay_both_ways(client, upstream, relay)) {
    co_return std::unexpected(failure(error.message()));
  }
  co_return SessionResult<void>{};
}

}  // namespace

// The sockets are taken by value and live in the coroutine frame; `settings` is only a reference
// and must outlive the session.
asio::awaitable<void> handle_socks_client(tcp::socket client, const GatewaySettings& settings,
                                          RelayMethod relay) {
  const std::string peer = peer_text(client);
  HandshakeDeadline deadline(client, handshake_time_limit);
  tcp::socket upstream(client.get_executor());
  try {
    auto outcome = co_await serve_socks(client, upstream, settings, relay, peer, deadline);
    // A session that ran out of time also comes back as a fault, so this is asked before the kind
    // of fault.
    if (!outcome && deadline.expired()) {
      log_warning(fmt::format("gateway handshake timed out peer={}", peer));
    } else if (!outcome && outcome.error().early_end) {
      log_warning(fmt::format("gateway client disconnected early peer={}", peer));
    } else if (!outcome) {
      log_warning(fmt::format("gateway request failed peer={} error={}", peer, loggable_utf8(outcome.error().text)));
      if (client.is_open()) {
        co_await write_all(client, socks5::error_reply(socks5::reply_general_failure));
      }
    }
  } catch (const std::exception& e) {
    // C++ does not allow co_await in a handler, so no error reply is sent from here.
    log_warning(fmt::format("gateway request failed peer={} error={}", peer, loggable_utf8(e.what())));
  }
  close_quietly(upstream);
  close_quietly(client);
}

}  // namespace vardel::gateway
