/*
 * Carries one SOCKS5 client through method negotiation, request, upstream connection and relay, in
 * that order. The steps share the client socket, and each reads exactly the bytes of its own
 * message, so nothing is left in a local buffer when the relay takes over. Refusals are logged
 * where they are found; I/O errors travel as exceptions to serve_socks5, which logs them unless
 * they are an end of stream or a cancellation.
 */
#include "tools/dev-helper/socks5_session.hpp"

#include <array>
#include <exception>
#include <vector>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tools/dev-helper/event_log.hpp"
#include "tools/dev-helper/relay.hpp"
#include "tools/dev-helper/socks5_protocol.hpp"

namespace vardel::dev_helper {
namespace {

using asio::ip::tcp;
using asio::use_awaitable;

std::string target_text(const socks5::Target& target) {
  if (target.type == socks5::AddressType::ipv6) return fmt::format("[{}]:{}", target.host, target.port);
  return fmt::format("{}:{}", target.host, target.port);
}

asio::awaitable<void> send_failure(tcp::socket& client, socks5::Reply reply) {
  // The encoded reply is a temporary, which lives until the whole co_await expression ends and so
  // outlasts the write.
  co_await asio::async_write(client, asio::buffer(socks5::encode_failure(reply)), use_awaitable);
}

// Method negotiation; true when the client may go on to its request.
asio::awaitable<bool> negotiate_method(tcp::socket& client, const std::string& peer) {
  std::array<std::uint8_t, 2> greeting{};
  co_await asio::async_read(client, asio::buffer(greeting), use_awaitable);
  if (greeting[0] != socks5::version) {
    log_event("socks {} rejected: version {} greeting", peer, greeting[0]);
    co_return false;
  }
  // The second greeting byte is the number of methods that follow. With zero the read completes at
  // once and the empty offer is refused below.
  std::vector<std::uint8_t> methods(greeting[1]);
  co_await asio::async_read(client, asio::buffer(methods), use_awaitable);
  const std::uint8_t method = socks5::choose_method(methods);
  const std::array<std::uint8_t, 2> choice{socks5::version, method};
  // The choice is sent on refusal too, so the client learns why the connection closes.
  co_await asio::async_write(client, asio::buffer(choice), use_awaitable);
  if (method == socks5::method_none_acceptable) {
    log_event("socks {} rejected: no acceptable authentication method", peer);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> run_socks5(tcp::socket& client, const std::string& peer, const UpstreamRoute& route) {
  if (!co_await negotiate_method(client, peer)) co_return;

  std::array<std::uint8_t, 4> header{};  // VER CMD RSV ATYP
  co_await asio::async_read(client, asio::buffer(header), use_awaitable);
  const auto [request_version, command, reserved, address_type] = header;
  (void)reserved;
  if (request_version != socks5::version) {
    log_event("socks {} rejected: version {} request", peer, request_version);
    co_return;
  }
  // Zero stands in for the first address byte, as only the type is tested here. An unknown type
  // must stop the session now, because the length of the rest cannot be computed.
  if (!socks5::address_field_size(address_type, 0)) {
    log_event("socks {} rejected: address type {:#04x} not supported", peer, address_type);
    co_await send_failure(client, socks5::Reply::address_type_not_supported);
    co_return;
  }

  // One byte is read first because for a domain it holds the name length. It stays at field[0] and
  // the rest is read behind it: IPv4 grows the field to 6 and reads 5 more, an 11-byte name grows
  // it to 14 and reads 13 more.
  std::vector<std::uint8_t> field(1);
  co_await asio::async_read(client, asio::buffer(field), use_awaitable);
  field.resize(*socks5::address_field_size(address_type, field[0]));
  co_await asio::async_read(client, asio::buffer(field.data() + 1, field.size() - 1), use_awaitable);

  const auto target = socks5::decode_target(address_type, field);
  if (!target) {
    log_event("socks {} rejected: unusable address (reply {:#04x})", peer, static_cast<int>(target.error()));
    co_await send_failure(client, target.error());
    co_return;
  }
  // Checked after the address is decoded so that the log can name the target.
  if (command != socks5::command_connect) {
    log_event("socks {} rejected: command {:#04x} to {} not supported", peer, command, target_text(*target));
    co_await send_failure(client, socks5::Reply::command_not_supported);
    co_return;
  }

  auto upstream = co_await connect_upstream(route, target->host, target->port);
  if (upstream.error) {
    const auto reply = socks5::reply_for_connect_error(upstream.error);
    log_event("socks {} connect {} failed: {} (reply {:#04x})", peer, target_text(*target),
              upstream.error.message(), static_cast<int>(reply));
    co_await send_failure(client, reply);
    co_return;
  }
  // The client is told the local address of the upstream connection. This overload throws on
  // failure, which ends the session without a reply.
  const auto bound = upstream.socket.local_endpoint();
  // The success reply must be fully written before the relay can put upstream bytes on the same
  // socket.
  co_await asio::async_write(client, asio::buffer(socks5::encode_reply(socks5::Reply::succeeded, bound)),
                             use_awaitable);
  log_event("socks {} connected to {}", peer, target_text(*target));
  co_await relay(client, upstream.socket);
}

}  // namespace

asio::awaitable<void> serve_socks5(tcp::socket client, const UpstreamRoute& route) {
  std::error_code ignored;
  const std::string peer = describe(client.remote_endpoint(ignored));
  try {
    co_await run_socks5(client, peer, route);
  } catch (const std::system_error& error) {
    if (error.code() != asio::error::eof && error.code() != asio::error::operation_aborted) {
      log_event("socks {} ended: {}", peer, error.code().message());
    }
  } catch (const std::exception& error) {
    log_event("socks {} ended: {}", peer, error.what());
  }
}

}  // namespace vardel::dev_helper
