/*
 * Plays the remote side of a tunnel: an HTTP origin, a CONNECT broker on two addresses, a DNS
 * responder over UDP and TCP, and a UDP echo. They run as coroutines on one io_context driven by
 * one thread, and the origin, broker and DNS parts note in State whom they heard from and what was
 * asked. The constructor opens the sockets inside the far namespace, queues the coroutines and
 * only then starts the thread; the destructor stops the context before joining it. Callers on
 * other threads read copies of the notes under the mutex.
 */
#include "tests/engine/far_hosts.hpp"

#include <array>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tests/engine/test_network.hpp"

namespace vardel::engine_testing {

using asio::ip::tcp;
using asio::ip::udp;
// Makes an awaited operation yield its error code as the first tuple element instead of throwing,
// so a dropped connection is handled by an ordinary check.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The sockets are optional because they have to be created inside the far namespace, after State
// itself exists. `io` is declared before them and is therefore destroyed after them. The mutex
// guards the lists and the map, which the io thread and the callers share.
struct FarHosts::State {
  asio::io_context io;
  std::optional<tcp::acceptor> origin;
  std::optional<tcp::acceptor> broker;
  std::optional<tcp::acceptor> moved_broker;
  std::optional<udp::socket> dns;
  std::optional<tcp::acceptor> dns_stream;
  std::optional<udp::socket> echo;
  mutable std::mutex mutex;
  std::vector<std::string> origin_peers;
  std::vector<std::string> broker_peers;
  std::vector<std::string> broker_targets;
  std::vector<FarHosts::DnsQuestion> dns_questions;
  std::map<std::string, std::string> named_answers;
  std::thread thread;

  template <typename Entry>
  void remember(std::vector<Entry>& list, Entry entry) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(entry));
  }
  // Hands out a copy, so the result stays valid once the lock is released and the entry is
  // replaced.
  std::optional<std::string> named_answer(const std::string& name) {
    std::lock_guard lock(mutex);
    auto found = named_answers.find(name);
    if (found == named_answers.end()) return std::nullopt;
    return found->second;
  }
};

namespace {

// The size asked for by "GET /bytes/N"; 0 for any other request.
std::uint64_t asked_size(const std::string& head) {
  const std::string prefix = "GET /bytes/";
  if (!head.starts_with(prefix)) return 0;
  // For "GET /bytes/1000 HTTP/1.1" the prefix is 11 characters and the next space is at 15, so the
  // 4 characters "1000" are converted.
  return std::stoull(head.substr(prefix.size(), head.find(' ', prefix.size()) - prefix.size()));
}

asio::awaitable<void> serve_origin(tcp::socket client, FarHosts::State* state) {
  std::string head;
  auto [error, size] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", use_tuple);
  (void)size;
  if (error) co_return;
  std::error_code ignored;
  const std::string peer = client.remote_endpoint(ignored).address().to_string();
  // Noted before anything is sent, so a client that has its answer can already find its address in
  // the list.
  state->remember(state->origin_peers, peer);
  const std::uint64_t bytes = asked_size(head);
  // An explicit "/bytes/0" also lands here and gets the short body that depends on the peer's
  // address.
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
    // One read-only block shared by all downloads, so a large N costs no matching amount of
    // memory.
    static const std::string chunk(256 * 1024, 'v');
    for (std::uint64_t left = bytes; !head_error && left > 0;) {
      // The last piece is cut to what is left: 600000 bytes go out as 262144, 262144 and 75712.
      const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      auto [write_error, sent] = co_await asio::async_write(client, asio::buffer(chunk.data(), now), use_tuple);
      if (write_error) break;
      left -= sent;
    }
  }
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

// Relays one direction. When reading ends, for whatever reason, only the sending side of `to` is
// shut down, so the peer sees the end of the data while the opposite direction can still finish.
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

// The wire form of a question for the name's A record.
std::vector<std::uint8_t> a_question(const std::string& name) {
  std::vector<std::uint8_t> packet{0x4E, 0x21, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // Each label goes out behind its length: "a.bc" becomes 1 'a' 2 'b' 'c'. On the last label dot
  // is the name's size, so start moves past it and the loop ends.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    packet.push_back(static_cast<std::uint8_t>(dot - start));
    packet.insert(packet.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  packet.insert(packet.end(), {0, 0, 1, 0, 1});
  return packet;
}

// The first A record of an answer to a_question; empty when there is none.
std::string first_a_record(const std::uint8_t* packet, std::size_t size) {
  if (size < 12) return {};
  const std::size_t answers = static_cast<std::size_t>(packet[6] << 8 | packet[7]);
  std::size_t at = 12;
  const auto skip_name = [&] {
    while (at < size) {
      // The two top bits mark a compression pointer, which takes two bytes and ends the name, with
      // no zero label after it.
      if ((packet[at] & 0xC0) == 0xC0) {
        at += 2;
        return;
      }
      if (packet[at] == 0) {
        at += 1;
        return;
      }
      at += 1 + packet[at];
    }
  };
  skip_name();
  // Steps over the type and class of the question. This relies on there being exactly one, as
  // a_question sends.
  at += 4;
  for (std::size_t i = 0; i < answers && at < size; ++i) {
    skip_name();
    // Type, class, TTL and data length take ten bytes before the data. This check and the next
    // keep the reads inside the received packet.
    if (at + 10 > size) return {};
    const int type = packet[at] << 8 | packet[at + 1];
    const std::size_t length = static_cast<std::size_t>(packet[at + 8] << 8 | packet[at + 9]);
    at += 10;
    if (at + length > size) return {};
    if (type == 1 && length == 4) {
      return asio::ip::address_v4({packet[at], packet[at + 1], packet[at + 2], packet[at + 3]}).to_string();
    }
    // Records of another type, such as a CNAME ahead of the address, are stepped over by their
    // length.
    at += length;
  }
  return {};
}

// The far side's lookup of a target given by name: one question to the DNS responder,
// asked from the broker's address; empty when no answer came within 5 s.
asio::awaitable<std::string> resolve_far(const std::string& name, const asio::ip::address& from) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  std::error_code failed;
  socket.open(udp::v4(), failed);
  // Port 0 lets the system pick a port; the fixed address is what the responder notes as the
  // asker.
  if (!failed) socket.bind(udp::endpoint(from, 0), failed);
  if (failed) co_return std::string();
  const auto question = a_question(name);
  const udp::endpoint server(asio::ip::make_address(kDnsAddress), 53);
  auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(question), server, use_tuple);
  (void)sent;
  if (send_error) co_return std::string();
  std::array<std::uint8_t, 512> answer{};
  asio::steady_timer limit(executor, std::chrono::seconds(5));
  // With use_tuple neither side throws, so whichever completes first wins and the other is
  // cancelled. Index 0 is the receive; index 1 means the time ran out.
  auto outcome = co_await (socket.async_receive(asio::buffer(answer), use_tuple) || limit.async_wait(use_tuple));
  if (outcome.index() != 0) co_return std::string();
  auto [receive_error, size] = std::get<0>(outcome);
  if (receive_error) co_return std::string();
  co_return first_a_record(answer.data(), size);
}

// Serves one CONNECT: finds the target, connects onward and relays until both directions have
// ended. `failed` carries the first error past the remaining steps, so that trouble with the
// lookup, the bind or the connect ends in the same 502 answer.
asio::awaitable<void> serve_broker(tcp::socket client, FarHosts::State* state) {
  std::error_code unknown;
  // Noted before the request is read, so a connection that never sends a CONNECT is listed too.
  state->remember(state->broker_peers, client.remote_endpoint(unknown).address().to_string());
  std::string head;
  auto [error, size] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", use_tuple);
  if (error || !head.starts_with("CONNECT ")) co_return;
  // "CONNECT example.test:443 HTTP/1.1" gives "example.test:443"; the last colon then separates
  // host and port.
  const std::string target = head.substr(8, head.find(' ', 8) - 8);
  state->remember(state->broker_targets, target);
  const auto colon = target.rfind(':');
  const auto executor = client.get_executor();
  std::error_code failed;
  // Onward connections leave from the address the broker was reached on.
  const auto own = client.local_endpoint(failed).address();
  std::string host = target.substr(0, colon);
  if (!failed) {
    // Parsing serves as the test for a literal address: an error here means a name, which is
    // looked up, and the error is cleared. A lookup without result leaves host empty, which fails
    // the parsing further down and leads to the 502.
    asio::ip::make_address(host, failed);
    if (failed) {
      host = co_await resolve_far(host, own);
      failed = {};
    }
  }
  tcp::socket onward(executor);
  if (!failed) onward.open(tcp::v4(), failed);
  if (!failed) onward.bind(tcp::endpoint(own, 0), failed);
  tcp::endpoint destination;
  if (!failed) {
    destination = tcp::endpoint(asio::ip::make_address(host, failed),
                                static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
  }
  if (!failed) std::tie(failed) = co_await onward.async_connect(destination, use_tuple);
  if (failed) {
    co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), use_tuple);
    co_return;
  }
  co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                             use_tuple);
  // The read may have taken in more than the head, while `size` counts only up to the blank line.
  // The rest is already tunnel data and has to go onward before the relay starts, or the stream
  // would lose its beginning.
  const std::string early = head.substr(size);
  if (!early.empty()) co_await asio::async_write(onward, asio::buffer(early), use_tuple);
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions, so a client that has finished sending still receives the rest of
  // the answer.
  co_await (copy(client, onward) && copy(onward, client));
}

template <typename Serve>
asio::awaitable<void> accept_all(tcp::acceptor& acceptor, FarHosts::State* state, Serve serve) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) co_return;
    // Each client gets its own coroutine, so a long transfer does not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), state), asio::detached);
  }
}

// The name in a DNS question (labels from byte 12); empty when it cannot be read.
std::string question_name(const std::array<std::uint8_t, 512>& packet, std::size_t size, std::size_t& end) {
  std::string name;
  std::size_t at = 12;
  while (at < size && packet[at] != 0) {
    const std::size_t length = packet[at];
    // A DNS label has at most 63 bytes; the limit also turns away compression pointers, whose
    // first byte is at least 192.
    if (length > 63 || at + 1 + length > size) return {};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&packet[at + 1]), length);
    at += 1 + length;
  }
  // For "a.bc" the labels start at 12 and the zero label is at 17, so end is 22 and the type sits
  // at end - 4, bytes 18 and 19.
  end = at + 1 + 4;  // the zero label, type and class
  return end <= size ? name : std::string();
}

// The answer to one question asked from the address; nothing for a packet that holds
// no readable question.
std::optional<std::vector<std::uint8_t>> dns_answer(const std::array<std::uint8_t, 512>& packet, std::size_t size,
                                                    const asio::ip::address& asker, FarHosts::State* state) {
  if (size < 12) return std::nullopt;
  std::size_t question_end = 0;
  const std::string name = question_name(packet, size, question_end);
  if (name.empty()) return std::nullopt;
  // Noted whatever the type, so AAAA questions appear in the list as well as A questions.
  state->remember(state->dns_questions, FarHosts::DnsQuestion{name, asker.to_string()});
  const auto named = state->named_answer(name);
  const std::uint16_t type = static_cast<std::uint16_t>(packet[question_end - 4] << 8 | packet[question_end - 3]);
  // Copying the header keeps the asker's id, which it needs to match the answer. Whatever followed
  // the question is dropped, and the counts are rewritten below to agree.
  std::vector<std::uint8_t> answer(packet.begin(), packet.begin() + static_cast<long>(question_end));
  answer[2] = 0x81;  // a response, recursion desired
  answer[3] = 0x80;  // recursion available, no error
  answer[4] = 0;
  answer[5] = 1;  // one question
  answer[6] = 0;
  answer[7] = type == 1 ? 1 : 0;  // one answer for A, none for anything else
  for (int i = 8; i < 12; ++i) answer[i] = 0;
  if (type == 1) {
    // A name without an answer of its own leads to the origin. An address set through answer_name
    // has to be IPv4 text, because it is parsed here.
    const auto address = asio::ip::make_address_v4(named.value_or(kOriginAddress)).to_bytes();
    // One second for names whose answer can be changed during a test, so that a resolver's cached
    // copy soon expires.
    const std::uint8_t ttl = named ? 1 : 60;
    // The record's name is a pointer to byte 12, where the copied question's name begins.
    const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, ttl, 0, 4};
    answer.insert(answer.end(), std::begin(record), std::end(record));
    answer.insert(answer.end(), address.begin(), address.end());
  }
  return answer;
}

asio::awaitable<void> serve_dns(udp::socket& socket, FarHosts::State* state) {
  std::array<std::uint8_t, 512> packet{};
  for (;;) {
    udp::endpoint from;
    auto [error, size] = co_await socket.async_receive_from(asio::buffer(packet), from, use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    // An error other than cancellation concerns a single datagram, so the responder goes on
    // listening.
    if (error) continue;
    if (auto answer = dns_answer(packet, size, from.address(), state)) {
      co_await socket.async_send_to(asio::buffer(*answer), from, use_tuple);
    }
  }
}

// DNS over TCP (RFC 7766): each message behind its two-byte length, until the client
// closes.
asio::awaitable<void> serve_dns_stream(tcp::socket client, FarHosts::State* state) {
  std::error_code unknown;
  const auto asker = client.remote_endpoint(unknown).address();
  for (;;) {
    std::array<std::uint8_t, 2> length{};
    auto [error, got] = co_await asio::async_read(client, asio::buffer(length), use_tuple);
    (void)got;
    // The length is in network byte order: 0x01 0x2C is 300. A message over 512 bytes would not
    // fit the packet buffer, so the connection is closed instead.
    const std::size_t size = static_cast<std::size_t>(length[0] << 8 | length[1]);
    std::array<std::uint8_t, 512> packet{};
    if (error || size > packet.size()) co_return;
    auto [read_error, read] = co_await asio::async_read(client, asio::buffer(packet.data(), size), use_tuple);
    (void)read;
    if (read_error) co_return;
    auto answer = dns_answer(packet, size, asker, state);
    if (!answer) co_return;
    const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(answer->size() >> 8),
                                             static_cast<std::uint8_t>(answer->size() & 0xFF)};
    // Both buffers point at locals, which stay alive in the coroutine's frame until the write
    // completes.
    auto [write_error, written] =
        co_await asio::async_write(client, std::array<asio::const_buffer, 2>{asio::buffer(prefix), asio::buffer(*answer)}, use_tuple);
    (void)written;
    if (write_error) co_return;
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

// Has to be called inside the far namespace, because a socket belongs to the namespace of the
// thread that creates it. Address reuse is set before bind, where it takes effect, so connections
// lingering from an earlier run do not block the port.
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
    state.moved_broker.emplace(listen_on(state.io, kMovedBrokerAddress, kBrokerPort));
    state.dns.emplace(state.io, udp::endpoint(asio::ip::make_address(kDnsAddress), 53));
    state.dns_stream.emplace(listen_on(state.io, kDnsAddress, 53));
    state.echo.emplace(state.io, udp::endpoint(asio::ip::make_address(kEchoAddress), kEchoPort));
  });
  // These calls only queue the coroutines; nothing is accepted until the thread below runs the
  // context. The raw State pointer stays valid because the destructor joins that thread before
  // state_ is released.
  asio::co_spawn(state.io, accept_all(*state.origin, &state, serve_origin), asio::detached);
  asio::co_spawn(state.io, accept_all(*state.broker, &state, serve_broker), asio::detached);
  asio::co_spawn(state.io, accept_all(*state.moved_broker, &state, serve_broker), asio::detached);
  asio::co_spawn(state.io, serve_dns(*state.dns, &state), asio::detached);
  asio::co_spawn(state.io, accept_all(*state.dns_stream, &state, serve_dns_stream), asio::detached);
  asio::co_spawn(state.io, serve_echo(*state.echo), asio::detached);
  // The broker's onward connections are made on this thread: it lives in the far
  // namespace as well.
  state.thread = std::thread([&state, far_namespace] {
    TestNetwork::join(far_namespace);
    state.io.run();
  });
}

FarHosts::~FarHosts() {
  // The accept and datagram loops do not finish by themselves, so without the stop the join would
  // wait forever.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::vector<std::string> FarHosts::origin_peers() const {
  std::lock_guard lock(state_->mutex);
  return state_->origin_peers;
}

std::vector<std::string> FarHosts::broker_peers() const {
  std::lock_guard lock(state_->mutex);
  return state_->broker_peers;
}

std::vector<std::string> FarHosts::broker_targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->broker_targets;
}

std::vector<FarHosts::DnsQuestion> FarHosts::dns_questions() const {
  std::lock_guard lock(state_->mutex);
  return state_->dns_questions;
}

// Replaces an earlier answer for the same name and applies to questions that arrive afterwards.
// The name has to match the question exactly, including its case.
void FarHosts::answer_name(const std::string& name, const std::string& address) {
  std::lock_guard lock(state_->mutex);
  state_->named_answers[name] = address;
}

}  // namespace vardel::engine_testing
