#include "tools/dev-helper/listener.hpp"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tools/dev-helper/event_log.hpp"

namespace vardel::dev_helper {

using asio::ip::tcp;

std::expected<tcp::acceptor, std::string> open_listener(const asio::any_io_executor& executor,
                                                        const std::string& host, std::uint16_t port) {
  std::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return std::unexpected("invalid listen address " + host + ": " + error.message());
  const tcp::endpoint endpoint(address, port);

  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), error);
#if !defined(_WIN32)
  // As the real helper's runtime does on Linux: connections this helper closed stay in
  // TIME_WAIT after it ends, and without the option on its listener they would keep
  // the port unbindable for a minute, so a disconnect and reconnect would fail. A live
  // listener still makes the bind fail. (On Windows the option would let another
  // program take the port, so it stays off there.)
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error.message());
  return acceptor;
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, Session serve, std::string kind) {
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  const auto executor = acceptor.get_executor();
  while (acceptor.is_open()) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      log_event("{} accept failed: {}", kind, error.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace vardel::dev_helper
