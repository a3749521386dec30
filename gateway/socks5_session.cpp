#include "gateway/socks5_session.hpp"

#include <fmt/format.h>

#include "gateway/logging.hpp"
#include "gateway/session_io.hpp"
#include "gateway/socks5_codec.hpp"
#include "gateway/text.hpp"

namespace vardel::gateway {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

SessionFault failure(std::string text) { return {false, std::move(text)}; }

struct Address {
  std::uint8_t atyp = 0;
  Bytes bytes;  // as passed on: for a domain the length byte first
  std::string text;
};

// Reads the address that follows ATYP, then the two port bytes.
asio::awaitable<SessionResult<std::pair<Address, Bytes>>> read_address_and_port(tcp::socket& socket,
                                                                                std::uint8_t atyp) {
  auto form = socks5::address_form(atyp);
  if (!form) co_return std::unexpected(failure(form.error()));
  Address address{atyp, {}, {}};
  auto first = co_await read_exact(socket, socks5::fixed_address_size(*form));
  if (!first) co_return std::unexpected(first.error());
  address.bytes = std::move(*first);
  if (*form == socks5::AddressForm::domain) {
    auto name = co_await read_exact(socket, address.bytes[0]);
    if (!name) co_return std::unexpected(name.error());
    address.bytes.insert(address.bytes.end(), name->begin(), name->end());
  }
  auto text = socks5::address_text(atyp, address.bytes);
  if (!text) co_return std::unexpected(failure(text.error()));
  address.text = std::move(*text);
  auto port = co_await read_exact(socket, 2);
  if (!port) co_return std::unexpected(port.error());
  co_return std::pair{std::move(address), std::move(*port)};
}

asio::awaitable<SessionResult<std::string>> read_utf8_field(tcp::socket& client) {
  auto length = co_await read_exact(client, 1);
  if (!length) co_return std::unexpected(length.error());
  auto bytes = co_await read_exact(client, (*length)[0]);
  if (!bytes) co_return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) co_return std::unexpected(failure("invalid utf-8 in credentials"));
  co_return text;
}

// Greeting and username/password. Answers false when the client was turned
// away (and told so) without a failure.
asio::awaitable<SessionResult<bool>> authenticate(tcp::socket& client, const GatewaySettings& settings,
                                                  const std::string& peer) {
  auto greeting = co_await read_exact(client, 2);
  if (!greeting) co_return std::unexpected(greeting.error());
  if ((*greeting)[0] != socks5::version) co_return std::unexpected(failure("expected socks5"));
  auto methods = co_await read_exact(client, (*greeting)[1]);
  if (!methods) co_return std::unexpected(methods.error());
  const auto choice = socks5::method_choice(*methods);
  if (auto sent = co_await write_all(client, choice); !sent) co_return std::unexpected(sent.error());
  if (choice[1] != socks5::method_username_password) co_return false;

  auto sub_version = co_await read_exact(client, 1);
  if (!sub_version) co_return std::unexpected(sub_version.error());
  if ((*sub_version)[0] != socks5::auth_version) co_return std::unexpected(failure("unsupported auth version"));
  auto username = co_await read_utf8_field(client);
  if (!username) co_return std::unexpected(username.error());
  auto password = co_await read_utf8_field(client);
  if (!password) co_return std::unexpected(password.error());

  // Both comparisons always run, each in time independent of the content.
  const bool user_ok = constant_time_equals(*username, settings.username);
  const bool password_ok = constant_time_equals(*password, settings.password);
  const bool accepted = user_ok & password_ok;
  if (auto sent = co_await write_all(client, socks5::auth_status(accepted)); !sent) {
    co_return std::unexpected(sent.error());
  }
  if (!accepted) log_warning(fmt::format("gateway auth failed peer={} user={}", peer, *username));
  co_return accepted;
}

asio::awaitable<SessionResult<void>> serve_socks(tcp::socket& client, tcp::socket& upstream,
                                                 const GatewaySettings& settings, RelayMethod relay,
                                                 const std::string& peer) {
  auto accepted = co_await authenticate(client, settings, peer);
  if (!accepted) co_return std::unexpected(accepted.error());
  if (!*accepted) co_return SessionResult<void>{};

  auto request = co_await read_exact(client, 4);
  if (!request) co_return std::unexpected(request.error());
  if ((*request)[0] != socks5::version || (*request)[1] != socks5::command_connect) {
    co_return co_await write_all(client, socks5::error_reply(socks5::reply_command_not_supported));
  }
  auto target = co_await read_address_and_port(client, (*request)[3]);
  if (!target) co_return std::unexpected(target.error());
  const auto& [address, port] = *target;

  if (auto connected = co_await connect_upstream(upstream, settings.target_host, settings.target_port);
      !connected) {
    co_return connected;
  }
  if (auto sent = co_await write_all(upstream, socks5::upstream_greeting); !sent) co_return sent;
  auto method = co_await read_exact(upstream, 2);
  if (!method) co_return std::unexpected(method.error());
  if (!socks5::is_upstream_no_auth_choice(std::span<const std::uint8_t, 2>(method->data(), 2))) {
    co_return std::unexpected(failure("upstream socks rejected no-auth method"));
  }
  const auto port_bytes = std::span<const std::uint8_t, 2>(port.data(), 2);
  if (auto sent = co_await write_all(upstream, socks5::upstream_request(address.atyp, address.bytes, port_bytes));
      !sent) {
    co_return sent;
  }

  auto reply_head = co_await read_exact(upstream, 4);
  if (!reply_head) co_return std::unexpected(reply_head.error());
  if ((*reply_head)[0] != socks5::version) co_return std::unexpected(failure("invalid upstream socks reply"));
  auto bound = co_await read_address_and_port(upstream, (*reply_head)[3]);
  if (!bound) co_return std::unexpected(bound.error());
  Bytes reply = std::move(*reply_head);
  reply.insert(reply.end(), bound->first.bytes.begin(), bound->first.bytes.end());
  reply.insert(reply.end(), bound->second.begin(), bound->second.end());
  if (auto sent = co_await write_all(client, reply); !sent) co_return sent;

  const auto code = reply[1];
  const auto target_port = socks5::port_value(port_bytes);
  if (code != 0) {
    log_warning(fmt::format("gateway connect failed peer={} target={}:{} code={}", peer, address.text,
                            target_port, code));
    co_return SessionResult<void>{};
  }
  log_info(fmt::format("gateway connect ok peer={} target={}:{}", peer, address.text, target_port));
  if (auto error = co_await relay_both_ways(client, upstream, relay)) {
    co_return std::unexpected(failure(error.message()));
  }
  co_return SessionResult<void>{};
}

}  // namespace

asio::awaitable<void> handle_socks_client(tcp::socket client, const GatewaySettings& settings,
                                          RelayMethod relay) {
  const std::string peer = peer_text(client);
  tcp::socket upstream(client.get_executor());
  try {
    auto outcome = co_await serve_socks(client, upstream, settings, relay, peer);
    if (!outcome && outcome.error().early_end) {
      log_warning(fmt::format("gateway client disconnected early peer={}", peer));
    } else if (!outcome) {
      log_warning(fmt::format("gateway request failed peer={} error={}", peer, outcome.error().text));
      if (client.is_open()) {
        co_await write_all(client, socks5::error_reply(socks5::reply_general_failure));
      }
    }
  } catch (const std::exception& e) {
    log_warning(fmt::format("gateway request failed peer={} error={}", peer, e.what()));
  }
  close_quietly(upstream);
  close_quietly(client);
}

}  // namespace vardel::gateway
