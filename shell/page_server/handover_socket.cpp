/*
 * Passes a link from a newly started process to one already listening on a Unix socket in the
 * runtime folder, one line each way. hand_over runs exchange on a private io_context, so it blocks
 * until a reply arrives or time runs out, and reports false when nobody answered. On the other
 * side HandoverChannel::open binds the socket and spawns accept_starts, which gives each
 * connection its own serve_start. That reads the line, calls the listener and only then replies.
 * Both sides build the address with socket_address and share kLineLimit.
 */
#include "shell/page_server/handover.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <expected>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/un.h>

#include "common/quiet_removal.hpp"
#include "platform/environment.hpp"
#include "platform/linux/descriptor.hpp"

namespace vardel::shell::page_server {

namespace net = boost::asio;
using local = net::local::stream_protocol;
using namespace net::experimental::awaitable_operators;

namespace {

// An operation's error code comes back as the first element of a tuple instead of being thrown, so
// the coroutines below can test or ignore it in place.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);
// A line holds the link and its line feed.
constexpr std::size_t kLineLimit = kHandoverLinkLimit + 1;
// What the server reads of an over-long line before it lets the start go.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;

// The socket's address. A Unix socket's path holds at most 107 bytes; a longer one is
// reached through the runtime folder opened as a descriptor (/proc/self/fd/N/NAME), which
// stays open as long as the address is used.
struct SocketAddress {
  std::optional<platform::Descriptor> folder;
  std::string path;
};

std::unique_ptr<SocketAddress> socket_address(const std::filesystem::path& runtime_dir) {
  auto address = std::make_unique<SocketAddress>();
  address->path = (runtime_dir / kHandoverSocket).string();
  // sun_path is 108 bytes on Linux and needs room for a closing zero: 107 bytes pass this test,
  // 108 go through the descriptor.
  if (address->path.size() < sizeof(sockaddr_un{}.sun_path)) return address;
  address->folder.emplace(::open(runtime_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  address->path = "/proc/self/fd/" + std::to_string(address->folder->get()) + "/" + kHandoverSocket;
  return address;
}

std::string first_line(net::streambuf& buffer) {
  std::string text{net::buffers_begin(buffer.data()), net::buffers_end(buffer.data())};
  return text.substr(0, text.find('\n'));
}

// Connects, sends the line and reads the reply line: the connection within its time, the
// rest within theirs; nothing when a step fails or runs out of time.
net::awaitable<std::optional<std::string>> exchange(local::socket& socket, const local::endpoint& endpoint,
                                                    const std::string& line) {
  net::steady_timer clock(co_await net::this_coro::executor);
  clock.expires_after(kHandoverConnectPatience);
  auto connected = co_await (socket.async_connect(endpoint, nothrow) || clock.async_wait(nothrow));
  // Index 0 means the connect finished before the clock; its tuple may still hold an error, such
  // as no socket file or nobody listening.
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return std::nullopt;

  // The reply is read while the line is still being sent: a server that refuses a line
  // answers before it has read the whole of it.
  net::streambuf reply(kLineLimit);
  // A write failure is ignored, because a refusal may be waiting to be read even when the server
  // stops taking the line.
  auto send = [&]() -> net::awaitable<void> { co_await net::async_write(socket, net::buffer(line), nothrow); };
  auto receive = [&]() -> net::awaitable<std::optional<std::string>> {
    auto [error, got] = co_await net::async_read_until(socket, reply, '\n', nothrow);
    if (error) co_return std::nullopt;
    co_return first_line(reply);
  };
  // The server may spend one kHandoverPatience on reading the line and a second on draining an
  // over-long one, and && waits for both sending and receiving.
  clock.expires_after(kHandoverPatience * 2);
  auto answered = co_await ((send() && receive()) || clock.async_wait(nothrow));
  if (answered.index() != 0) co_return std::nullopt;
  co_return std::get<0>(answered);
}

}  // namespace

std::expected<bool, std::string> hand_over(const std::filesystem::path& runtime_dir,
                                           const std::optional<std::string>& link) {
  const auto address = socket_address(runtime_dir);
  if (address->path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  std::string line = link.value_or("");
  // A line feed inside the link would end the message early. No link at all travels as an empty
  // line, which serve_start turns back into nothing.
  std::erase_if(line, [](char c) { return c == '\n' || c == '\r'; });
  line.push_back('\n');
  net::io_context io;
  local::socket socket(io);
  std::optional<std::string> reply;
  net::co_spawn(io, exchange(socket, local::endpoint(address->path), line),
                [&reply](std::exception_ptr failure, std::optional<std::string> answer) {
                  // An exception leaves reply empty, which counts as nobody having answered.
                  if (!failure) reply = std::move(answer);
                });
  io.run();
  if (!reply) return false;
  return handover_reply_meaning(*reply);
}

struct HandoverChannel::Impl : std::enable_shared_from_this<HandoverChannel::Impl> {
  Impl(net::io_context& io, std::filesystem::path path, HandoverListener listener)
      : io(io), path(std::move(path)), acceptor(io), listener(std::move(listener)) {}
  net::io_context& io;
  std::filesystem::path path;
  local::acceptor acceptor;
  HandoverListener listener;

  net::awaitable<void> accept_starts() {
    // Keeps Impl alive while this coroutine is suspended, even after the channel object is gone.
    auto self = shared_from_this();
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(nothrow);
      if (error == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (error) continue;
      net::co_spawn(io, serve_start(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> serve_start(local::socket socket) {
    auto self = shared_from_this();
    // A link of kHandoverLinkLimit bytes and its line feed fill the buffer exactly; a longer one
    // fills it without a line feed, which async_read_until reports as not_found.
    net::streambuf buffer(kLineLimit);
    net::steady_timer patience(io);
    patience.expires_after(kHandoverPatience);
    auto read = [&]() -> net::awaitable<boost::system::error_code> {
      auto [error, got] = co_await net::async_read_until(socket, buffer, '\n', nothrow);
      co_return error;
    };
    auto timeout = [&]() -> net::awaitable<void> { co_await patience.async_wait(nothrow); };
    auto outcome = co_await (read() || timeout());
    // Silent for too long: the socket closes without a reply, and hand_over returns false.
    if (outcome.index() != 0) co_return;
    const boost::system::error_code error = std::get<0>(outcome);
    if (error == net::error::not_found) {
      // The line does not fit: the start learns why, and what it still sends is dropped.
      const std::string refusal = std::string{kHandoverRefused} + std::string{kLinkTooLong} + "\n";
      co_await net::async_write(socket, net::buffer(refusal), nothrow);
      patience.expires_after(kHandoverPatience);
      // The start's exchange waits for its own send to finish, so the rest of the line is read
      // here rather than left to block it.
      co_await (drain_line(socket) || timeout());
      co_return;
    }
    if (error) co_return;
    std::string link = first_line(buffer);
    // The listener runs before the reply, so a start hears that its link was taken only once the
    // listener has returned.
    listener(link.empty() ? std::nullopt : std::optional<std::string>{std::move(link)});
    co_await net::async_write(socket, net::buffer(std::string{kHandoverTaken} + "\n"), nothrow);
  }

  // Reads up to the end of the line (or of the stream), keeping nothing.
  static net::awaitable<void> drain_line(local::socket& socket) {
    char sink[16 * 1024];
    // The limit is tested before each read: 16 MiB in reads of at most 16 KiB is 1024 full reads,
    // and more if they come short.
    for (std::size_t dropped = 0; dropped < kDrainLimit;) {
      auto [error, got] = co_await socket.async_read_some(net::buffer(sink), nothrow);
      if (error || std::string_view{sink, got}.find('\n') != std::string_view::npos) co_return;
      dropped += got;
    }
  }
};

HandoverChannel::HandoverChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the acceptor makes the pending accept return operation_aborted, which ends
// accept_starts. A Unix socket's file outlives its socket, so it is removed separately.
HandoverChannel::~HandoverChannel() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  common::remove_ignoring_failure(impl_->path);
}

std::expected<std::unique_ptr<HandoverChannel>, std::string> HandoverChannel::open(
    net::io_context& io, const std::filesystem::path& runtime_dir, HandoverListener listener) {
  auto impl = std::make_shared<Impl>(io, runtime_dir / kHandoverSocket, std::move(listener));
  // A socket file left behind would make bind fail with address in use.
  common::remove_ignoring_failure(impl->path);
  boost::system::error_code error;
  const auto address = socket_address(runtime_dir);
  if (address->path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected("failed to open the hand-over channel " + platform::display_path(impl->path) +
                           ": the path is too long");
  }
  const local::endpoint endpoint(address->path);
  impl->acceptor.open(endpoint.protocol(), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  // Between bind and listen nobody can connect yet, so the owner-only mode is in place before the
  // first connection.
  if (!error && ::chmod(impl->path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    error = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!error) impl->acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    return std::unexpected("failed to open the hand-over channel " + platform::display_path(impl->path) + ": " +
                           error.message());
  }
  net::co_spawn(io, impl->accept_starts(), net::detached);
  return std::unique_ptr<HandoverChannel>(new HandoverChannel(std::move(impl)));
}

}  // namespace vardel::shell::page_server
