/*
 * Runs a small HTTP server on one background thread, with coroutines for accepting and answering.
 * Each accepted connection gets its own coroutine, which reads one request head, stores it and
 * replies. The stored heads are shared with the test's thread, so a mutex guards them.
 */
#include "tests/dev-helper/test_origin.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vardel::dev_helper::testing_support {
namespace {

using asio::ip::tcp;
// Errors come back as values in a tuple instead of being thrown out of the coroutine.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

template <typename Remember>
asio::awaitable<void> answer(tcp::socket socket, Remember remember) {
  std::string buffer;
  // The read may go past the blank line; `size` ends just after it, so anything later is cut off
  // below.
  const auto [error, size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use_tuple);
  if (error) co_return;
  std::string head = buffer.substr(0, size);
  const std::string body = TestOrigin::body_for(head.substr(0, head.find("\r\n")));
  // Stored before the reply is sent, so a client that has its answer will find its head in
  // received_heads().
  remember(std::move(head));
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(response), use_tuple);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// The acceptor is held by reference and must outlive this coroutine.
template <typename Remember>
asio::awaitable<void> serve(tcp::acceptor& acceptor, Remember remember) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket), remember), asio::detached);
  }
}

}  // namespace

// Port 0 lets the system pick a free port, which is then read back from the bound acceptor.
TestOrigin::TestOrigin()
    : v4_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      v6_(io_, tcp::endpoint(asio::ip::make_address("::1"), 0)),
      port_v4_(v4_.local_endpoint().port()),
      port_v6_(v6_.local_endpoint().port()) {
  const auto remember = [this](std::string head) { this->remember(std::move(head)); };
  asio::co_spawn(io_, serve(v4_, remember), asio::detached);
  asio::co_spawn(io_, serve(v6_, remember), asio::detached);
  // Started after both accept loops are queued, because run() returns at once when it has no work.
  thread_ = std::thread([this] { io_.run(); });
}

TestOrigin::~TestOrigin() {
  // Pending accepts would keep run() going, so it is stopped before the join.
  io_.stop();
  thread_.join();
}

std::vector<std::string> TestOrigin::received_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void TestOrigin::remember(std::string head) {
  std::lock_guard lock(mutex_);
  heads_.push_back(std::move(head));
}

}  // namespace vardel::dev_helper::testing_support
