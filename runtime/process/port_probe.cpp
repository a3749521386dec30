/*
 * Tells whether a port is taken by trying it: a connection to the resolved addresses first, then a
 * bind and listen on them. Each attempt builds its own io_context and socket, so calls share no
 * state. Both probes go through the same resolution and exception guard, but a failed attempt
 * means "no connection" to one and "unavailable" to the other. The waiting overloads repeat the
 * combined probe until the wanted state or the deadline.
 */
#include "runtime/process/port_probe.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/process/sidecar_bind.hpp"

namespace vardel::runtime {
namespace {

using asio::ip::tcp;

std::string probe_host(std::string_view host) {
  if (host == "0.0.0.0" || host == "::") return "127.0.0.1";
  return std::string(host);
}

// Asio's objects throw from their constructors when the process is out of descriptors
// or memory; a probe that cannot be made answers like a failed one.
template <typename Probe>
auto without_throwing(Probe probe, decltype(probe()) failed) noexcept -> decltype(probe()) {
  try {
    return probe();
  } catch (const std::exception&) {
    return failed;
  }
}

std::optional<std::vector<tcp::endpoint>> resolve(std::string_view host, std::uint16_t port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  asio::error_code error;
  auto results = resolver.resolve(probe_host(host), std::to_string(port), tcp::resolver::numeric_service, error);
  if (error) return std::nullopt;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

bool connects_within(const tcp::endpoint& endpoint, std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::error_code error;
  socket.open(endpoint.protocol(), error);
  if (error) return false;
  // Stays empty until the handler runs, which tells a timeout from a connect that finished with an
  // error.
  std::optional<asio::error_code> outcome;
  socket.async_connect(endpoint, [&](const asio::error_code& result) { outcome = result; });
  io.run_for(timeout);
  if (!outcome) {
    socket.close(error);
    io.restart();
    io.run();  // lets the cancelled connect finish before the socket goes away
    return false;
  }
  return !*outcome;
}

// The acceptor must be open before options can be set, and they must be set before the bind to
// count. It closes on return, which gives the port back.
bool binds(const tcp::endpoint& endpoint) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error) return false;
  if (!bind_as_sidecars_do(acceptor)) return false;
  acceptor.bind(endpoint, error);
  if (error) return false;
  acceptor.listen(128, error);
  return !error;
}

}  // namespace

bool port_accepts_connections(std::string_view host, std::uint16_t port, const ProbeTiming& timing) {
  if (port == 0) return false;
  return without_throwing(
      [&] {
        auto endpoints = resolve(host, port);
        if (!endpoints) return false;
        return std::any_of(endpoints->begin(), endpoints->end(), [&](const tcp::endpoint& endpoint) {
          return connects_within(endpoint, timing.connect_timeout);
        });
      },
      false);
}

bool port_unavailable(std::string_view host, std::uint16_t port) {
  if (port == 0) return false;
  return without_throwing(
      [&] {
        auto endpoints = resolve(host, port);
        if (!endpoints || endpoints->empty()) return true;
        return std::none_of(endpoints->begin(), endpoints->end(), binds);
      },
      true);
}

bool port_in_use(std::string_view host, std::uint16_t port, const ProbeTiming& timing) {
  return port_accepts_connections(host, port, timing) || port_unavailable(host, port);
}

bool wait_for_port(std::string_view host, std::uint16_t port, bool want_in_use, std::uint64_t timeout_seconds) {
  // Keeps the later conversions from overflowing: 1e9 seconds is 1e18 nanoseconds, below the
  // signed 64-bit limit of about 9.2e18.
  auto capped = std::min<std::uint64_t>(timeout_seconds, 1'000'000'000);
  return wait_for_port(host, port, want_in_use, std::chrono::seconds(capped), ProbeTiming{});
}

bool wait_for_port(std::string_view host, std::uint16_t port, bool want_in_use, std::chrono::milliseconds timeout,
                   const ProbeTiming& timing) {
  if (port == 0) return !want_in_use;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between rounds, so a slow probe or the last sleep can overrun it.
  // A timeout of zero gives false without probing.
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_in_use(host, port, timing) == want_in_use) return true;
    std::this_thread::sleep_for(timing.poll_interval);
  }
  return false;
}

}  // namespace vardel::runtime
