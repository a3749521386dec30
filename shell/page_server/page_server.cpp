#include "shell/page_server/page_server.hpp"

#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "shell/command_service.hpp"
#include "shell/page/bridge_protocol.hpp"
#include "shell/page/page_policy.hpp"
#include "shell/page/bridge_scripts.hpp"
#include "shell/page_server/credentials.hpp"
#include "shell/page_server/page_text.hpp"
#include "shell/page_server/stranger_cap.hpp"

namespace vardel::shell::page_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
constexpr auto kIdleConnection = std::chrono::minutes(2);
// A new connection has this long to send a whole request head; a browser sends it at once.
constexpr auto kFirstHeadDeadline = std::chrono::seconds(10);
// Connections held before their first request passed the checks: room for every page a
// browser may have open (six connections each), far below any descriptor limit.
constexpr std::size_t kMaxStrangers = 128;
constexpr auto kEventKeepAlive = std::chrono::seconds(15);
constexpr std::size_t kHeaderLimit = 64 * 1024;

// A page's open event stream: the events waiting to go out, and the timer its writer
// sleeps on (cancelled to wake it).
struct EventStream {
  explicit EventStream(const net::any_io_executor& executor) : wake(executor) {}
  std::deque<std::string> out;
  net::steady_timer wake;
};

std::string link_event(std::string_view link) {
  std::string data;
  for (char c : link) {
    // A line break would end the data field and let the rest be read as a field or event of its
    // own. A link of a, line feed, b goes out as data: ab.
    if (c != '\r' && c != '\n') data.push_back(c);
  }
  return "event: link\ndata: " + data + "\n\n";
}

template <class Body>
void add_common_headers(http::response<Body>& response) {
  response.set(http::field::cache_control, "no-store");
  response.set("Content-Security-Policy", page::kPageContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::x_frame_options, "DENY");
  response.set("Referrer-Policy", "no-referrer");
}

http::response<http::string_body> text_answer(http::status status, std::string_view type, std::string body,
                                              bool keep_alive) {
  http::response<http::string_body> response{status, 11};
  add_common_headers(response);
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it has to follow the body's assignment; without it a
  // client on a kept connection could not tell where the answer ends.
  response.prepare_payload();
  return response;
}

http::response<http::string_body> refusal(http::status status) {
  std::string text;
  switch (status) {
    case http::status::forbidden:
      text = "Forbidden: open the address that desktop-shell printed.\n";
      break;
    case http::status::method_not_allowed:
      text = "Method not allowed.\n";
      break;
    case http::status::bad_request:
      text = "Bad request.\n";
      break;
    case http::status::payload_too_large:
      text = "The command is larger than the 1 MiB a command may be.\n";
      break;
    default:
      text = "Not found.\n";
      break;
  }
  // The answer asks for the connection to close, because a refusal may go out while the request's
  // body is still unread.
  return text_answer(status, "text/plain; charset=utf-8", std::move(text), false);
}

// Ends the connection after the last answer without losing it: closing with a request
// body still unread would reset the connection, and the client could lose the answer
// (a refusal sent before the body was read). So the sending side closes first, and what
// the client still sends is read and dropped, up to a bound, until it closes too.
net::awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once for the whole loop, not per read, so a client that keeps sending small pieces still
  // gets two seconds in all.
  stream.expires_after(std::chrono::seconds(2));
  char sink[16 * 1024];
  std::size_t dropped = 0;
  while (dropped <= 4 * kMaxCommandBody) {
    auto [error, got] = co_await stream.async_read_some(net::buffer(sink), nothrow);
    if (error) break;
    dropped += got;
  }
}

std::optional<std::string_view> header(const http::fields& fields, std::string_view name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return found->value();
}

// The call as one job of the command service; its answer resumes the awaiting coroutine
// on the server's thread. (An ordinary function, not a coroutine: the job's captures stay
// out of any coroutine frame.)
net::awaitable<CommandAnswer> answer_on_workers(CommandService& commands, page::BridgeCall call) {
  return net::async_initiate<decltype(net::use_awaitable), void(CommandAnswer)>(
      [&commands](auto handler, page::BridgeCall call) {
        auto executor = net::get_associated_executor(handler);
        commands.submit(std::move(call.command), std::move(call.args),
                        [executor, handler = std::move(handler)](CommandAnswer answer) mutable {
                          // Calling the handler directly would resume the coroutine on whichever
                          // thread delivers the answer, beside others using Impl's unlocked state.
                          net::post(executor, [handler = std::move(handler), answer = std::move(answer)]() mutable {
                            std::move(handler)(std::move(answer));
                          });
                        });
      },
      net::use_awaitable, std::move(call));
}

}  // namespace

// Owned jointly by PageServer and the running coroutines, so it can outlive the PageServer object.
// The io_context and the CommandService are held by reference and must outlive it.
struct PageServer::Impl : std::enable_shared_from_this<PageServer::Impl> {
  Impl(net::io_context& io, CommandService& commands, ServerOptions options)
      : io(io), commands(commands), options(std::move(options)), acceptor(io) {}

  net::io_context& io;
  CommandService& commands;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::list<std::shared_ptr<EventStream>> streams;
  std::vector<std::string> waiting_links;
  std::function<void(std::size_t)> pages_changed;
  std::map<std::string, std::string, std::less<>> files;  // inflated page files
  StrangerCap strangers{kMaxStrangers};
  OneTimeSecrets launch_secrets;

  net::awaitable<void> accept_connections();
  net::awaitable<void> serve_connection(tcp::socket socket);
  net::awaitable<void> serve_events(beast::tcp_stream& stream);
  net::awaitable<CommandAnswer> run_command(page::BridgeCall call);
  http::response<http::string_body> landing(bool keep_alive);
  http::response<http::string_body> page_file(std::string_view name, bool keep_alive);
  const std::string* file_text(std::string_view name);
  void add_stream(const std::shared_ptr<EventStream>& stream);
  void remove_stream(const std::shared_ptr<EventStream>& stream);
};

// Looks in the cache first, then finds, inflates and stores the asset. Map entries do not move
// when others are added, so the returned pointer stays good. A null result covers both an unknown
// name and a failed inflation; neither is cached, so a later request tries again.
const std::string* PageServer::Impl::file_text(std::string_view name) {
  if (auto found = files.find(name); found != files.end()) return &found->second;
  const page::EmbeddedAsset* asset = page::find_asset(options.page, name);
  if (asset == nullptr) return nullptr;
  auto bytes = page::inflate_asset(*asset);
  if (!bytes) return nullptr;
  if (name == "index.html") *bytes = with_bridge_script(*bytes);
  return &files.emplace(std::string{name}, std::move(*bytes)).first->second;
}

http::response<http::string_body> PageServer::Impl::page_file(std::string_view name, bool keep_alive) {
  const std::string* text = file_text(name);
  if (text == nullptr) return text_answer(http::status::not_found, "text/plain; charset=utf-8", "Not found.\n", keep_alive);
  const page::EmbeddedAsset* asset = page::find_asset(options.page, name);
  return text_answer(http::status::ok, asset->mime, *text, keep_alive);
}

// The body carries the key and the header the cookie, so this may be called only after a secret
// has been accepted.
http::response<http::string_body> PageServer::Impl::landing(bool keep_alive) {
  auto answer = text_answer(http::status::ok, "text/html; charset=utf-8", landing_page(options.credentials.key), keep_alive);
  answer.set(http::field::set_cookie, session_cookie_header(options.credentials, port));
  return answer;
}

// Held links go to this stream alone, the first to open since they arrived, and are queued before
// its writer starts.
void PageServer::Impl::add_stream(const std::shared_ptr<EventStream>& stream) {
  for (auto& link : waiting_links) stream->out.push_back(link_event(link));
  waiting_links.clear();
  streams.push_back(stream);
  if (pages_changed) pages_changed(streams.size());
}

void PageServer::Impl::remove_stream(const std::shared_ptr<EventStream>& stream) {
  streams.remove(stream);
  if (pages_changed) pages_changed(streams.size());
}

net::awaitable<CommandAnswer> PageServer::Impl::run_command(page::BridgeCall call) {
  return answer_on_workers(commands, std::move(call));
}

// Sends the response head, then runs two loops side by side: one reads to notice the client's
// leaving, the other writes queued events. Whichever ends first cancels the other, and the stream
// is then taken off the list.
net::awaitable<void> PageServer::Impl::serve_events(beast::tcp_stream& stream) {
  http::response<http::empty_body> head{http::status::ok, 11};
  add_common_headers(head);
  head.set(http::field::content_type, "text/event-stream");
  // The stream ends when either side closes the connection.
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  // The deadline set for ordinary requests would otherwise cut the stream off after two minutes.
  stream.expires_never();
  if (auto [error, sent] = co_await http::async_write_header(stream, serializer, nothrow); error) co_return;

  auto events = std::make_shared<EventStream>(co_await net::this_coro::executor);
  auto self = shared_from_this();
  add_stream(events);
  auto until_closed = [&stream]() -> net::awaitable<void> {
    // Bytes read here are dropped; the read is there for its error, which tells that the client
    // closed.
    char scratch[256];
    for (;;) {
      auto [error, got] = co_await stream.socket().async_read_some(net::buffer(scratch), nothrow);
      if (error) co_return;
    }
  };
  auto write_events = [&stream, events]() -> net::awaitable<void> {
    // At the front, ahead of links that add_stream may have queued already.
    events->out.push_front(": open\n\n");
    for (;;) {
      while (!events->out.empty()) {
        // Moved out before the write: during the wait post_link may add to the queue, and the text
        // must stay alive until the write ends.
        const std::string text = std::move(events->out.front());
        events->out.pop_front();
        auto [error, sent] = co_await net::async_write(stream.socket(), net::buffer(text), nothrow);
        if (error) co_return;
      }
      events->wake.expires_after(kEventKeepAlive);
      auto [error] = co_await events->wake.async_wait(nothrow);
      // The wait fails in two cases: post_link cancelled the timer to announce an event, or the
      // other loop ended and cancelled this coroutine. Only the second stops the writer.
      if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) co_return;
      // The timer ran its full 15 seconds with nothing sent. A line starting with a colon is a
      // comment that the browser's event parser skips.
      if (!error) events->out.push_back(": keep-alive\n\n");
    }
  };
  // A throw from either loop must not skip remove_stream, or the list would keep a stream nobody
  // writes and post_link would give it links.
  try {
    co_await (until_closed() || write_events());
  } catch (const std::exception&) {
  }
  self->remove_stream(events);
}

net::awaitable<void> PageServer::Impl::serve_connection(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  // Until a request passes the checks, the connection may be ended to make room.
  StrangerCap::Slot stranger = strangers.admit([&stream] { stream.close(); });
  bool trusted = false;
  // Lives across requests, since a read may take in bytes of the next one. The parser handles a
  // single message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxCommandBody);
    // Renewed for each request: ten seconds until one has passed the checks, two minutes between
    // requests after that.
    stream.expires_after(trusted ? std::chrono::steady_clock::duration{kIdleConnection} : kFirstHeadDeadline);
    auto [read_error, head_size] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    // A Content-Length over the limit is reported here, before the body is read; a chunked body
    // shows its size only in the later async_read.
    if (read_error == http::error::body_limit) {
      co_await http::async_write(stream, refusal(http::status::payload_too_large), nothrow);
      break;
    }
    if (read_error) break;
    const auto& request = parser.get();
    const RequestFacts facts{request.method_string(),
                             request.target(),
                             header(request, "Host"),
                             header(request, "Origin"),
                             header(request, "Cookie"),
                             header(request, kKeyHeader),
                             request.count(http::field::host) > 1};
    const Decision decision = decide(facts, options.credentials, port);
    const bool keep_alive = request.keep_alive();

    if (decision.verdict == Verdict::bad_request || decision.verdict == Verdict::forbidden ||
        decision.verdict == Verdict::method_not_allowed) {
      const auto status = decision.verdict == Verdict::bad_request ? http::status::bad_request
                          : decision.verdict == Verdict::forbidden ? http::status::forbidden
                                                                   : http::status::method_not_allowed;
      auto answer = refusal(status);
      if (decision.verdict == Verdict::method_not_allowed) answer.set(http::field::allow, facts.target.starts_with(kCommandPath) ? "POST" : "GET");
      co_await http::async_write(stream, answer, nothrow);
      break;  // the body, if any, is never read
    }
    if (!trusted) {
      trusted = true;
      stranger.leave();
      // Replaces what is left of the ten-second deadline, which would otherwise run on through the
      // answer.
      stream.expires_after(kIdleConnection);
    }
    if (decision.verdict == Verdict::events) {
      co_await serve_events(stream);
      break;
    }
    // The requests with a body (read whole before the answer): a command, a launch page's
    // secret, and a renewal of the cookie.
    if (decision.verdict == Verdict::command || decision.verdict == Verdict::trade_posted_secret ||
        decision.verdict == Verdict::renew_cookie) {
      // A client that sent this header may hold its body back until told to go on. It is told only
      // after the verdict, so a refused request gets no go-ahead.
      if (const auto expect = header(request, "Expect"); expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        if (auto [error, sent] = co_await http::async_write(stream, go_on, nothrow); error) co_return;
      }
      // Goes on with the same buffer and parser, because the body's first bytes may have arrived
      // with the head.
      auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, nothrow);
      if (body_error == http::error::body_limit) {
        co_await http::async_write(stream, refusal(http::status::payload_too_large), nothrow);
        co_await linger(stream);
        co_return;
      }
      if (body_error) co_return;
    }
    http::response<http::string_body> answer;
    switch (decision.verdict) {
      case Verdict::trade_secret:
        answer = landing(keep_alive);
        break;
      case Verdict::trade_posted_secret: {
        const auto secret = form_value(parser.get().body(), kSecretParameter);
        // A spent secret is refused as a wrong one is; the connection ends with it.
        answer = secret && launch_secrets.redeem(*secret) ? landing(keep_alive) : refusal(http::status::forbidden);
        break;
      }
      case Verdict::page_file:
        answer = page_file(decision.file, keep_alive);
        break;
      case Verdict::page_refused:
        answer = text_answer(http::status::forbidden, "text/html; charset=utf-8", refused_page(), false);
        break;
      case Verdict::renew_cookie:
        answer = text_answer(http::status::no_content, "text/plain; charset=utf-8", {}, keep_alive);
        answer.set(http::field::set_cookie, session_cookie_header(options.credentials, port));
        break;
      case Verdict::bridge_script:
        answer = text_answer(http::status::ok, "text/javascript; charset=utf-8", page::page_server_bridge_script(),
                             keep_alive);
        break;
      case Verdict::command: {
        auto call = page::decode_bridge_call(parser.get().body());
        if (!call) {
          answer = text_answer(http::status::bad_request, "application/json",
                               page::encode_bridge_answer(std::unexpected(call.error())), keep_alive);
          break;
        }
        stream.expires_never();  // a connect may take its time
        CommandAnswer result = co_await run_command(std::move(*call));
        answer = text_answer(http::status::ok, "application/json", page::encode_bridge_answer(result), keep_alive);
        break;
      }
      default:
        break;
    }
    // Sets the deadline again, which a command had switched off, so that a client that stops
    // reading cannot hold the write forever.
    stream.expires_after(kIdleConnection);
    auto [write_error, written] = co_await http::async_write(stream, answer, nothrow);
    // Tests the answer and not the request: a refusal closes the connection even when the client
    // asked to keep it.
    if (write_error || !answer.keep_alive()) break;
  }
  co_await linger(stream);
}

net::awaitable<void> PageServer::Impl::accept_connections() {
  auto self = shared_from_this();
  net::steady_timer backoff(io);
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(nothrow);
    if (error == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors, for example: wait a little instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(nothrow);
      continue;
    }
    net::co_spawn(io, serve_connection(std::move(socket)), net::detached);
  }
}

PageServer::PageServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops new connections only. Those being served hold Impl themselves and run on until they end.
PageServer::~PageServer() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(net::io_context& io, CommandService& commands,
                                                                          ServerOptions options) {
  const std::uint16_t wanted = options.port;
  auto impl = std::make_shared<Impl>(io, commands, std::move(options));
  const tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), wanted};
  beast::error_code error;
  impl->acceptor.open(endpoint.protocol(), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  if (!error) impl->acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    return std::unexpected("failed to listen on 127.0.0.1:" + std::to_string(wanted) + ": " + error.message());
  }
  // With port 0 the system picks a free one, so the real number is asked of the socket. decide and
  // the cookie's name depend on it, so it is set before connections are accepted.
  impl->port = impl->acceptor.local_endpoint().port();
  net::co_spawn(io, impl->accept_connections(), net::detached);
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

std::uint16_t PageServer::port() const { return impl_->port; }

std::expected<std::string, std::string> PageServer::new_launch_secret() {
  auto secret = random_secret();
  if (secret) impl_->launch_secrets.add(*secret);
  return secret;
}

// May be called from another thread, as the work is posted to the io_context. With pages open each
// gets the link; with none it waits for the next stream.
void PageServer::post_link(std::string link) {
  net::post(impl_->io, [impl = impl_, link = std::move(link)]() mutable {
    if (impl->streams.empty()) {
      impl->waiting_links.push_back(std::move(link));
      return;
    }
    for (auto& stream : impl->streams) {
      stream->out.push_back(link_event(link));
      // Wakes a writer asleep on its timer. One in the middle of a write is not waiting and finds
      // the event when it tests the queue again.
      stream->wake.cancel();
    }
  });
}

// Reads the list directly, without a post, so it belongs on the io_context's thread.
std::size_t PageServer::open_pages() const { return impl_->streams.size(); }

// The listener is called on the io_context's thread with the new count as a stream opens or
// closes, and not at once with the present one.
void PageServer::on_pages_changed(std::function<void(std::size_t)> listener) {
  impl_->pages_changed = std::move(listener);
}

}  // namespace vardel::shell::page_server
