#include "gateway/gateway.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/descriptor_limit.hpp"
#include "gateway/http_session.hpp"
#include "gateway/log_text.hpp"
#include "gateway/logging.hpp"
#include "gateway/pid_file.hpp"
#include "gateway/socks5_session.hpp"
#include "gateway/utf8_path.hpp"

namespace vardel::gateway {
namespace {

using asio::ip::tcp;
constexpr int listen_backlog = 100;
// Pause before the next accept when accepting failed (for example when the
// process ran out of file descriptors).
constexpr auto accept_backoff = std::chrono::milliseconds(100);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("failed to read config " + utf8_from_path(path) + ": cannot open file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("failed to read config " + utf8_from_path(path) + ": read error");
  return text.str();
}

std::expected<GatewaySettings, std::string> load_settings_and_logging(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  auto config = parse_config_text(*text);
  if (!config) return std::unexpected(config.error());
  auto log_text = config_log_path(*config);
  if (!log_text) return std::unexpected(log_text.error());
  auto log_path = path_from_utf8(*log_text);
  if (!log_path) return std::unexpected("invalid log path: " + log_path.error());
  if (auto logging = configure_logging(*log_path); !logging) {
    return std::unexpected(logging.error());
  }
  return settings_from_config(*config);
}

// A pid file that cannot be written costs desktop-shell a way to find this gateway
// later, not the share: it is logged, and the gateway serves.
std::optional<PidFile> write_pid_file(const std::optional<std::string>& named) {
  if (!named) return std::nullopt;
  auto path = path_from_utf8(*named);
  if (!path) {
    log_warning("cannot write pid file " + *named + ": " + path.error());
    return std::nullopt;
  }
  auto written = PidFile::write(*path);
  if (!written) {
    log_warning("cannot write pid file " + *named + ": " + written.error());
    return std::nullopt;
  }
  return std::move(*written);
}

}  // namespace

AuthenticatedSocksGateway::AuthenticatedSocksGateway(asio::io_context& io, GatewaySettings settings,
                                                     RelayMethod relay)
    : io_(io), settings_(std::move(settings)), relay_(relay) {}

std::expected<void, std::string> AuthenticatedSocksGateway::start() {
  const auto where = fmt::format("{}:{}", settings_.listen_host, settings_.listen_port);
  tcp::resolver resolver(io_);
  std::error_code error;
  const auto results = resolver.resolve(settings_.listen_host, std::to_string(settings_.listen_port),
                                        tcp::resolver::passive, error);
  if (error) return std::unexpected("cannot resolve listen address " + where + ": " + error.message());
  std::set<tcp::endpoint> seen;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    if (!seen.insert(endpoint).second) continue;
    auto& acceptor = listeners_.emplace_back(io_);
    acceptor.open(endpoint.protocol(), error);
    if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
#if !defined(_WIN32)
    // Linux refuses a plain bind while connections of an earlier run linger in
    // TIME_WAIT, so a stopped share could not start again for a minute. Address reuse
    // passes over those and still fails on a live listener. (On Windows the same
    // option would let a second program take the port, so it stays off there.)
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(listen_backlog, error);
    if (error) {
      stop();
      return std::unexpected(fmt::format("cannot listen on {}: {}",
                                         endpoint.address().is_v6()
                                             ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
                                             : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port()),
                                         error.message()));
    }
  }
  if (listeners_.empty()) return std::unexpected("cannot listen on " + where + ": no address");
  for (auto& acceptor : listeners_) asio::co_spawn(io_, accept_loop(acceptor), asio::detached);
  log_info(fmt::format("gateway started protocol={} listen={}:{} upstream={}:{}", loggable_utf8(settings_.protocol),
                       loggable_utf8(settings_.listen_host), settings_.listen_port,
                       loggable_utf8(settings_.target_host), settings_.target_port));
  return {};
}

void AuthenticatedSocksGateway::stop() {
  for (auto& acceptor : listeners_) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
}

asio::awaitable<void> AuthenticatedSocksGateway::accept_loop(tcp::acceptor& acceptor) {
  asio::steady_timer backoff(io_);
  while (acceptor.is_open()) {
    auto [error, client] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      backoff.expires_after(accept_backoff);
      co_await backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    std::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(io_, handle_client(std::move(client)), asio::detached);
  }
}

asio::awaitable<void> AuthenticatedSocksGateway::handle_client(tcp::socket client) {
  if (settings_.serves_http()) {
    co_await handle_http_client(std::move(client), settings_, relay_);
  } else {
    co_await handle_socks_client(std::move(client), settings_, relay_);
  }
}

int run_gateway_from_config(const std::filesystem::path& config_path) {
#ifdef SIGPIPE
  // splice(2) into a socket whose peer has gone raises SIGPIPE; the relay
  // handles the EPIPE error instead.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Every connection holds a descriptor, and strangers can open many.
  platform::raise_descriptor_limit();
  auto settings = load_settings_and_logging(config_path);
  if (!settings) {
    std::cerr << "vardel-gateway: " << settings.error() << std::endl;
    return 1;
  }
  // Held until this function returns: a failed start and an interrupt remove the file.
  std::optional<PidFile> pid_file = write_pid_file(settings->pid_file);
  asio::io_context io(1);
  AuthenticatedSocksGateway gateway(io, std::move(*settings));
  // Caught from before the start is announced: an interrupt that follows the
  // announcement at once still ends the gateway through its own stop.
  asio::signal_set interrupt(io, SIGINT);
  interrupt.async_wait([&](const std::error_code& error, int) {
    if (error) return;
    log_info("gateway interrupted");
    gateway.stop();
    io.stop();
  });
  if (auto started = gateway.start(); !started) {
    std::cerr << "vardel-gateway: " << started.error() << std::endl;
    return 1;
  }
  io.run();
  return 0;
}

}  // namespace vardel::gateway
