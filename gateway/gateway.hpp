#pragma once

#include <expected>
#include <filesystem>
#include <list>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "gateway/config.hpp"
#include "gateway/relay.hpp"

namespace vardel::gateway {

// One share: listens on the configured host and port and hands every accepted
// connection to the SOCKS5 or HTTP front end.
class AuthenticatedSocksGateway {
 public:
  AuthenticatedSocksGateway(asio::io_context& io, GatewaySettings settings,
                            RelayMethod relay = RelayMethod::automatic);

  // Opens one listening socket per address the host resolves to (IPv6 sockets
  // IPv6-only, no address reuse, backlog 100), starts accepting, and logs the
  // started line once all of them listen.
  std::expected<void, std::string> start();

  // Closes the listeners.
  void stop();

  const GatewaySettings& settings() const { return settings_; }

 private:
  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor);
  asio::awaitable<void> handle_client(asio::ip::tcp::socket client);

  asio::io_context& io_;
  GatewaySettings settings_;
  RelayMethod relay_;
  std::list<asio::ip::tcp::acceptor> listeners_;
};

// Reads the configuration, sets up logging, starts the gateway and serves until
// interrupted. Answers the process exit status (0, or 1 after a start-up failure
// described on standard error).
int run_gateway_from_config(const std::filesystem::path& config_path);

}  // namespace vardel::gateway
