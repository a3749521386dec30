#include "tests/engine/far_hosts.hpp"

#include <array>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tests/engine/test_network.hpp"

namespace vardel::engine_testing {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct FarHosts::State {
  asio::io_context io;
  std::optional<tcp::acceptor> origin;
  std::optional<tcp::acceptor> broker;
  std::optional<udp::socket> dns;
  std::optional<udp::socket> echo;
  mutable std::mutex mutex;
  std::vector<std::string> origin_peers;
  std::vector<std::string> broker_targets;
  std::vector<std::string> dns_questions;
  std::thread thread;

  void remember(std::vector<std::string>& list, std::string entry) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(entry));
  }
};

namespace {

// The size asked for by "GET /bytes/N"; 0 for any other request.
std::uint64_t asked_size(const std::string& head) {
  const std::string prefix = "GET /bytes/";
  if (!head.starts_with(prefix)) return 0;
  return std::stoull(head.substr(prefix.size(), head.find(' ', prefix.size()) - prefix.size()));
}

asio::awaitable<void> serve_origin(tcp::socket client, FarHosts::State* state) {
  std::string head;
  auto [error, size] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", use_tuple);
  (void)size;
  if (error) co_return;
  std::error_code ignored;
  const std::string peer = client.remote_endpoint(ignored).address().to_string();
  state->remember(state->origin_peers, peer);
  const std::uint64_t bytes = asked_size(head);
  if (bytes == 0) {
    const std::string body = FarHosts::body_for(peer);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(client, asio::buffer(answer), use_tuple);
  } else {
    const std::string answer_head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) +
                                    "\r\nConnection: close\r\n\r\n";
    auto [head_error, written] = co_await asio::async_write(client, asio::buffer(answer_head), use_tuple);
    (void)written;
    static const std::string chunk(256 * 1024, 'v');
    for (std::uint64_t left = bytes; !head_error && left > 0;) {
      const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      auto [write_error, sent] = co_await asio::async_write(client, asio::buffer(chunk.data(), now), use_tuple);
      if (write_error) break;
      left -= sent;
    }
  }
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto [error, size] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (error) {
      std::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), size), use_tuple);
    (void)written;
    if (write_error) co_return;
  }
}

asio::awaitable<void> serve_broker(tcp::socket client, FarHosts::State* state) {
  std::string head;
  auto [error, size] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", use_tuple);
  if (error || !head.starts_with("CONNECT ")) co_return;
  const std::string target = head.substr(8, head.find(' ', 8) - 8);
  state->remember(state->broker_targets, target);
  const auto colon = target.rfind(':');
  const auto executor = client.get_executor();
  tcp::socket onward(executor);
  std::error_code failed;
  // Onward connections leave from the broker's own address.
  onward.open(tcp::v4(), failed);
  if (!failed) onward.bind(tcp::endpoint(asio::ip::make_address(kBrokerAddress), 0), failed);
  tcp::endpoint destination;
  if (!failed) {
    destination = tcp::endpoint(asio::ip::make_address(target.substr(0, colon), failed),
                                static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
  }
  if (!failed) std::tie(failed) = co_await onward.async_connect(destination, use_tuple);
  if (failed) {
    co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), use_tuple);
    co_return;
  }
  co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                             use_tuple);
  const std::string early = head.substr(size);
  if (!early.empty()) co_await asio::async_write(onward, asio::buffer(early), use_tuple);
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(client, onward) && copy(onward, client));
}

template <typename Serve>
asio::awaitable<void> accept_all(tcp::acceptor& acceptor, FarHosts::State* state, Serve serve) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), state), asio::detached);
  }
}

// The name in a DNS question (labels from byte 12); empty when it cannot be read.
std::string question_name(const std::array<std::uint8_t, 512>& packet, std::size_t size, std::size_t& end) {
  std::string name;
  std::size_t at = 12;
  while (at < size && packet[at] != 0) {
    const std::size_t length = packet[at];
    if (length > 63 || at + 1 + length > size) return {};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&packet[at + 1]), length);
    at += 1 + length;
  }
  end = at + 1 + 4;  // the zero label, type and class
  return end <= size ? name : std::string();
}

asio::awaitable<void> serve_dns(udp::socket& socket, FarHosts::State* state) {
  std::array<std::uint8_t, 512> packet{};
  for (;;) {
    udp::endpoint from;
    auto [error, size] = co_await socket.async_receive_from(asio::buffer(packet), from, use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error || size < 12) continue;
    std::size_t question_end = 0;
    const std::string name = question_name(packet, size, question_end);
    if (name.empty()) continue;
    state->remember(state->dns_questions, name);
    const std::uint16_t type = static_cast<std::uint16_t>(packet[question_end - 4] << 8 | packet[question_end - 3]);
    std::vector<std::uint8_t> answer(packet.begin(), packet.begin() + static_cast<long>(question_end));
    answer[2] = 0x81;  // a response, recursion desired
    answer[3] = 0x80;  // recursion available, no error
    answer[4] = 0;
    answer[5] = 1;  // one question
    answer[6] = 0;
    answer[7] = type == 1 ? 1 : 0;  // one answer for A, none for anything else
    for (int i = 8; i < 12; ++i) answer[i] = 0;
    if (type == 1) {
      const auto address = asio::ip::make_address_v4(kOriginAddress).to_bytes();
      const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      answer.insert(answer.end(), std::begin(record), std::end(record));
      answer.insert(answer.end(), address.begin(), address.end());
    }
    co_await socket.async_send_to(asio::buffer(answer), from, use_tuple);
  }
}

asio::awaitable<void> serve_echo(udp::socket& socket) {
  std::array<char, 2048> packet{};
  for (;;) {
    udp::endpoint from;
    auto [error, size] = co_await socket.async_receive_from(asio::buffer(packet), from, use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    co_await socket.async_send_to(asio::buffer(packet.data(), size), from, use_tuple);
  }
}

tcp::acceptor listen_on(asio::io_context& io, const char* address, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  tcp::acceptor acceptor(io, endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

}  // namespace

FarHosts::FarHosts(const std::string& far_namespace) : state_(std::make_shared<State>()) {
  State& state = *state_;
  TestNetwork::run_inside(far_namespace, [&] {
    state.origin.emplace(listen_on(state.io, kOriginAddress, kOriginPort));
    state.broker.emplace(listen_on(state.io, kBrokerAddress, kBrokerPort));
    state.dns.emplace(state.io, udp::endpoint(asio::ip::make_address(kDnsAddress), 53));
    state.echo.emplace(state.io, udp::endpoint(asio::ip::make_address(kEchoAddress), kEchoPort));
  });
  asio::co_spawn(state.io, accept_all(*state.origin, &state, serve_origin), asio::detached);
  asio::co_spawn(state.io, accept_all(*state.broker, &state, serve_broker), asio::detached);
  asio::co_spawn(state.io, serve_dns(*state.dns, &state), asio::detached);
  asio::co_spawn(state.io, serve_echo(*state.echo), asio::detached);
  // The broker's onward connections are made on this thread: it lives in the far
  // namespace as well.
  state.thread = std::thread([&state, far_namespace] {
    TestNetwork::join(far_namespace);
    state.io.run();
  });
}

FarHosts::~FarHosts() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::vector<std::string> FarHosts::origin_peers() const {
  std::lock_guard lock(state_->mutex);
  return state_->origin_peers;
}

std::vector<std::string> FarHosts::broker_targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->broker_targets;
}

std::vector<std::string> FarHosts::dns_questions() const {
  std::lock_guard lock(state_->mutex);
  return state_->dns_questions;
}

}  // namespace vardel::engine_testing
