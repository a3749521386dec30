#include "gateway/relay.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#ifdef __linux__
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vardel::gateway {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

void close_completely(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The source has said all it will: the destination hears the same, and may
// still answer through the other direction.
void pass_end_of_stream(tcp::socket& destination) {
  std::error_code ignored;
  destination.shutdown(tcp::socket::shutdown_send, ignored);
}

// An error on a connection that the other direction has already closed is the
// normal end of this direction, not a failure.
std::error_code relay_outcome(const tcp::socket& source, const tcp::socket& destination, std::error_code error) {
  if (!error || error == asio::error::eof || !source.is_open() || !destination.is_open()) return {};
  return error;
}

// How one direction leaves: after an end of stream only the destination's
// sending side is shut; after a failure both connections are closed, which
// also ends the other direction.
std::error_code finish_direction(tcp::socket& source, tcp::socket& destination, std::error_code outcome) {
  if (outcome) {
    close_completely(destination);
    close_completely(source);
  } else if (destination.is_open()) {
    pass_end_of_stream(destination);
  }
  return outcome;
}

asio::awaitable<std::error_code> copy_relay(tcp::socket& source, tcp::socket& destination) {
  auto buffer = std::make_unique<char[]>(relay_chunk);
  std::error_code result;
  while (source.is_open()) {
    auto [read_error, count] =
        co_await source.async_read_some(asio::buffer(buffer.get(), relay_chunk), use_tuple);
    if (read_error) {
      result = relay_outcome(source, destination, read_error);
      break;
    }
    auto [write_error, written] =
        co_await asio::async_write(destination, asio::buffer(buffer.get(), count), use_tuple);
    if (write_error) {
      result = relay_outcome(source, destination, write_error);
      break;
    }
  }
  co_return finish_direction(source, destination, result);
}

#ifdef __linux__

std::error_code last_error() { return {errno, std::system_category()}; }

// A pipe between the two splice(2) calls of one direction.
class Pipe {
 public:
  // Answers nothing when no pipe can be made (for example when the process has
  // no descriptor left).
  static std::optional<Pipe> create() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    // A pipe of the default 16 slots can hold fewer than relay_chunk bytes when
    // the socket's data sits in small fragments, so a read would stop short.
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(pipe_capacity));  // on failure the default size serves
    return Pipe(fds[0], fds[1]);
  }
  Pipe(Pipe&& other) noexcept
      : read_end(std::exchange(other.read_end, -1)), write_end(std::exchange(other.write_end, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept {
    std::swap(read_end, other.read_end);
    std::swap(write_end, other.write_end);
    return *this;
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  static constexpr std::size_t pipe_capacity = 4 * relay_chunk;
  int read_end = -1;
  int write_end = -1;

 private:
  Pipe(int read, int write) : read_end(read), write_end(write) {}
};

// Moves what sits in the pipe into the destination; waits for the destination
// to take it.
asio::awaitable<std::error_code> drain_pipe(Pipe& pipe, std::size_t pending, tcp::socket& destination) {
  while (pending > 0) {
    if (!destination.is_open()) co_return asio::error::bad_descriptor;
    const auto moved = ::splice(pipe.read_end, nullptr, destination.native_handle(), nullptr, pending,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved > 0) {
      pending -= static_cast<std::size_t>(moved);
    } else if (moved < 0 && errno == EINTR) {
      continue;
    } else if (moved < 0 && errno == EAGAIN) {
      auto [error] = co_await destination.async_wait(tcp::socket::wait_write, use_tuple);
      if (error) co_return error;
    } else {
      co_return moved == 0 ? std::error_code(asio::error::broken_pipe) : last_error();
    }
  }
  co_return std::error_code{};
}

// What the source has for this direction before its pipe exists.
enum class SourceState { data, end, waiting, failed };

SourceState peek_source(tcp::socket& source, std::error_code& error) {
  char byte;
  while (true) {
    const auto got = ::recv(source.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return SourceState::data;
    if (got == 0) return SourceState::end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SourceState::waiting;
    error = last_error();
    return SourceState::failed;
  }
}

asio::awaitable<std::error_code> splice_relay(tcp::socket& source, tcp::socket& destination) {
  // The other direction may already have failed and closed both connections
  // before this one first ran: that is the normal end, as in the read/write loop.
  if (!source.is_open() || !destination.is_open()) co_return std::error_code{};
  std::error_code result;
  source.native_non_blocking(true, result);
  if (!result) destination.native_non_blocking(true, result);
  // The pipe is made when the first data arrives, so that an idle connection
  // holds no pipe. If none can be made, this direction copies instead.
  std::optional<Pipe> pipe;
  while (!result && source.is_open() && !pipe) {
    switch (peek_source(source, result)) {
      case SourceState::data:
        pipe = Pipe::create();
        if (!pipe) co_return co_await copy_relay(source, destination);
        break;
      case SourceState::end:
        co_return finish_direction(source, destination, {});
      case SourceState::waiting: {
        auto [error] = co_await source.async_wait(tcp::socket::wait_read, use_tuple);
        result = error ? relay_outcome(source, destination, error) : std::error_code{};
        if (error && !result) co_return finish_direction(source, destination, {});
        break;
      }
      case SourceState::failed:
        result = relay_outcome(source, destination, result);
        break;
    }
  }
  while (!result && pipe && source.is_open()) {
    const auto taken = ::splice(source.native_handle(), nullptr, pipe->write_end, nullptr, relay_chunk,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (taken == 0) break;  // end of stream
    if (taken < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto [error] = co_await source.async_wait(tcp::socket::wait_read, use_tuple);
        if (error) result = relay_outcome(source, destination, error);
        if (error) break;
        continue;
      }
      result = relay_outcome(source, destination, last_error());
      break;
    }
    result = relay_outcome(source, destination,
                           co_await drain_pipe(*pipe, static_cast<std::size_t>(taken), destination));
  }
  co_return finish_direction(source, destination, result);
}

#endif

}  // namespace

bool splice_available() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

asio::awaitable<std::error_code> relay_streams(tcp::socket& source, tcp::socket& destination,
                                               RelayMethod method) {
#ifdef __linux__
  if (method != RelayMethod::copy) co_return co_await splice_relay(source, destination);
#else
  (void)method;
#endif
  co_return co_await copy_relay(source, destination);
}

asio::awaitable<std::error_code> relay_both_ways(tcp::socket& client, tcp::socket& upstream,
                                                 RelayMethod method) {
  using namespace asio::experimental::awaitable_operators;
  auto [to_upstream, to_client] =
      co_await (relay_streams(client, upstream, method) && relay_streams(upstream, client, method));
  co_return to_upstream ? to_upstream : to_client;
}

}  // namespace vardel::gateway
