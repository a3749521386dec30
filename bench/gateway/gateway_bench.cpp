// Measures, in one run and side by side:
//  - single-stream throughput: direct (a reference line), through a minimal
//    blocking splice(2) relay in a process of its own (the physical cost of one
//    hop), through
//    vardel-gateway (SOCKS5 and HTTP CONNECT), through microsocks and dante
//    (SOCKS5) and through tinyproxy and squid (HTTP CONNECT);
//  - the relay itself: splice(2) against the read/write loop, in process;
//  - authenticated SOCKS5 handshakes per second: vardel-gateway against
//    microsocks started with -u/-P;
//  - 8 parallel transfers through the gateway beside 2 000 idle unauthenticated
//    connections, and beside 4 connections trickling a request head one carriage
//    return per millisecond, each against the same transfers alone;
//  - resident memory per idle relayed connection.
// Every figure is printed as a ratio against its reference.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>

#include "gateway/base64.hpp"
#include "gateway/relay.hpp"
#include "tests/gateway/support/harness.hpp"

using namespace vardel::gateway;
using namespace vardel::gateway::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t stream_bytes = 256u << 20;
constexpr int stream_rounds = 6;
// Single streams are short and other programs share the cores: more rounds.
constexpr int throughput_rounds = 16;
constexpr int handshake_count = 500;  // per round
constexpr int idle_connections = 1000;
constexpr int parallel_streams = 8;
constexpr std::size_t parallel_stream_bytes = 32u << 20;
constexpr int idle_attackers = 2000;
constexpr int trickling_attackers = 4;

const std::string socks_no_auth = bytes({5, 1, 0});
const std::string socks_connect = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
const std::string socks_reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

void drain(Fd& fd) {
  static thread_local std::vector<char> buffer(1 << 20);
  while (::recv(fd.get(), buffer.data(), buffer.size(), 0) > 0) {
  }
}

// Discards a stream; when `socks` or `http` is set it first plays the upstream
// proxy's part of the handshake (so the gateway relays straight into it).
enum class Role { sink, socks, http };

TcpServer make_sink(Role role) {
  return TcpServer([role](Fd& fd) {
    if (role == Role::socks) {
      recv_exact(fd, 3);
      send_bytes(fd, bytes({5, 0}));
      recv_exact(fd, 10);
      send_bytes(fd, socks_reply);
    } else if (role == Role::http) {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto part = recv_exact(fd, 1);
        if (part.empty()) return;
        head += part;
      }
      send_bytes(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    drain(fd);
  });
}

// A way from here into a sink of its own: `open` makes the connection (and does
// any proxy handshake); its bytes end up in `sink`.
struct Path {
  std::function<Fd()> open;
  const TcpServer* sink;
  int finished = 0;  // streams the sink has finished so far
};

// One stream of stream_bytes along the path; MB/s, or 0 when it failed. Ends when
// the sink has seen the end of the stream.
double one_stream_mbps(Path& path) {
  static const std::vector<char> chunk(1 << 20, 'x');
  Fd fd = path.open();
  if (!fd) return 0;
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < stream_bytes; sent += chunk.size()) send_bytes(fd, {chunk.data(), chunk.size()});
  ::shutdown(fd.get(), SHUT_WR);
  recv_until_close(fd);
  if (!path.sink->wait_finished(++path.finished, 60s)) return 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return stream_bytes / seconds / 1e6;
}

// Runs every measure once per round, each round starting one measure later, so
// that a change in the machine's load (other programs share these cores) and the
// place in a round meet all of them alike; answers the best figure of each.
std::vector<double> interleaved_best(const std::vector<std::function<double()>>& measures, int rounds) {
  std::vector<double> best(measures.size(), 0.0);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < measures.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % measures.size();
      best[i] = std::max(best[i], measures[i]());
    }
  }
  return best;
}

// A SOCKS5 client that waits for each answer before the next message, as
// real clients do.
Fd open_socks(std::uint16_t port, bool with_auth, const std::string& request = socks_connect) {
  Fd fd = connect_to(port);
  send_bytes(fd, with_auth ? bytes({5, 1, 2}) : socks_no_auth);
  if (recv_exact(fd, 2) != bytes({5, with_auth ? 2 : 0})) return Fd();
  if (with_auth) {
    send_bytes(fd, bytes({1, 5}) + "alice" + bytes({2}) + "pw");
    if (recv_exact(fd, 2) != bytes({1, 0})) return Fd();
  }
  send_bytes(fd, request);
  const auto reply = recv_exact(fd, 10);
  if (reply.size() != 10 || reply[1] != 0) return Fd();
  return fd;
}

std::string connect_request(std::uint16_t port) {
  return bytes({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF});
}

Fd open_http_connect(std::uint16_t port, std::uint16_t target, bool with_auth) {
  Fd fd = connect_to(port);
  std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (with_auth) request += "Proxy-Authorization: Basic " + encode_base64("alice:pw") + "\r\n";
  send_bytes(fd, request + "\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto part = recv_exact(fd, 1);
    if (part.empty()) return Fd();
    head += part;
  }
  if (head.find(" 200") == std::string::npos) return Fd();
  return fd;
}

// A server on 127.0.0.1 with one event loop on a thread of its own, handing each
// accepted connection to `session`. Its owner declares it last, so that the loop has
// stopped before anything a session uses goes away.
class LoopbackServer {
 public:
  using Session = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
  explicit LoopbackServer(Session session)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), session_(std::move(session)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto client = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, session_(std::move(client)), asio::detached);
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Session session_;
  std::thread thread_;
};

// A quick peer for the handshake rates: one event loop on its own thread, no
// thread per connection, so that its own start-up cost stays off the measured
// path. As the helper's SOCKS port it answers 05 00 and the CONNECT; as a plain
// target it only reads. Either way it then reads until the end of the stream.
class QuickPeer {
 public:
  explicit QuickPeer(Role role) : role_(role) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  asio::awaitable<void> session(asio::ip::tcp::socket client) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    std::array<char, 4096> buffer;
    if (role_ == Role::socks) {
      auto [greeting_error, greeting] = co_await asio::async_read(client, asio::buffer(buffer.data(), 3), tuple);
      if (greeting_error) co_return;
      co_await asio::async_write(client, asio::buffer("\x05\x00", 2), tuple);
      auto [request_error, request] = co_await asio::async_read(client, asio::buffer(buffer.data(), 10), tuple);
      if (request_error) co_return;
      co_await asio::async_write(client, asio::buffer(socks_reply), tuple);
    }
    while (true) {
      auto [error, count] = co_await client.async_read_some(asio::buffer(buffer), tuple);
      if (error) co_return;
    }
  }
  Role role_;
  LoopbackServer server_{[this](asio::ip::tcp::socket client) { return session(std::move(client)); }};
};

// An in-process relay in front of the sink, with the chosen relay method.
class InProcessRelay {
 public:
  InProcessRelay(std::uint16_t target, RelayMethod method) : target_(target), method_(method) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  asio::awaitable<void> session(asio::ip::tcp::socket client) {
    asio::ip::tcp::socket upstream(client.get_executor());
    co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), target_}, asio::use_awaitable);
    co_await relay_both_ways(client, upstream, method_);
  }
  std::uint16_t target_;
  RelayMethod method_;
  LoopbackServer server_{[this](asio::ip::tcp::socket client) { return session(std::move(client)); }};
};

// The least one hop can cost: a program of its own, like the gateway, that does
// nothing but blocking splice(2), one thread per direction.
class BlockingSpliceRelay {
 public:
  explicit BlockingSpliceRelay(std::uint16_t target)
      : port_(free_port()),
        process_({{SPLICE_RELAY_PROGRAM, std::to_string(port_), std::to_string(target)}, dir_.path() / "out", {}}) {
    // Waits for its word rather than probing the port: a probe would reach the sink.
    if (!wait_for_text(dir_.path() / "out", "listening")) {
      std::cerr << "the splice relay did not start\n";
      std::exit(1);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  Process process_;
};

std::unique_ptr<GatewayProcess> start_gateway(const std::string& protocol, std::uint16_t target) {
  auto gateway = std::make_unique<GatewayProcess>(
      GatewayProcess::Config{.protocol = protocol, .username = "alice", .password = "pw", .target_port = target});
  if (!gateway->started()) {
    std::cerr << "vardel-gateway did not start\n";
    std::exit(1);
  }
  return gateway;
}

struct Peer {
  std::uint16_t port = 0;
  std::unique_ptr<Process> process;
  TempDir dir;
};

std::optional<Peer> start_microsocks(bool with_auth) {
  if (!std::filesystem::exists("/usr/bin/microsocks")) return std::nullopt;
  Peer peer;
  peer.port = free_port();
  std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(peer.port)};
  if (with_auth) argv.insert(argv.end(), {"-u", "alice", "-P", "pw"});
  peer.process = std::make_unique<Process>(Process::Options{argv, {}, {}});
  if (!wait_for_port(peer.port)) return std::nullopt;
  return peer;
}

std::optional<Peer> start_tinyproxy(std::uint16_t connect_port) {
  if (!std::filesystem::exists("/usr/bin/tinyproxy")) return std::nullopt;
  Peer peer;
  peer.port = free_port();
  const auto config = peer.dir.path() / "tinyproxy.conf";
  write_file(config, "Port " + std::to_string(peer.port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 100\n"
                     "Timeout 60\nConnectPort " + std::to_string(connect_port) + "\n");
  peer.process = std::make_unique<Process>(
      Process::Options{{"/usr/bin/tinyproxy", "-d", "-c", config.string()}, {}, {}});
  if (!wait_for_port(peer.port)) return std::nullopt;
  return peer;
}

// Debian's dante-server, without authentication, in front of 127.0.0.0/8.
std::optional<Peer> start_dante() {
  if (!std::filesystem::exists("/usr/sbin/danted")) return std::nullopt;
  Peer peer;
  peer.port = free_port();
  const auto config = peer.dir.path() / "danted.conf";
  write_file(config, "logoutput: " + (peer.dir.path() / "danted.log").string() + "\n"
                     "internal: 127.0.0.1 port = " + std::to_string(peer.port) + "\n"
                     "external: 127.0.0.1\n"
                     "clientmethod: none\n"
                     "socksmethod: none\n"
                     "user.privileged: root\n"
                     "user.unprivileged: nobody\n"
                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                     "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
  peer.process = std::make_unique<Process>(Process::Options{
      {"/usr/sbin/danted", "-f", config.string(), "-p", (peer.dir.path() / "danted.pid").string()},
      peer.dir.path() / "stdout.txt", peer.dir.path() / "stderr.txt"});
  if (!wait_for_port(peer.port)) return std::nullopt;
  return peer;
}

// dante runs helper processes of its own: an interrupt lets it end them.
void stop_dante(Peer& peer) {
  peer.process->interrupt();
  peer.process->wait_exit(5s);
}

// Debian's squid on loopback with a private configuration, cache and log folder;
// the system's own squid service is never touched.
std::optional<Peer> start_squid() {
  if (!std::filesystem::exists("/usr/sbin/squid")) return std::nullopt;
  Peer peer;
  peer.port = free_port();
  // Started as root, squid works as its unprivileged user and must still write here.
  std::filesystem::permissions(peer.dir.path(), std::filesystem::perms::all);
  const auto dir = peer.dir.path().string();
  const auto config = peer.dir.path() / "squid.conf";
  write_file(config, "http_port 127.0.0.1:" + std::to_string(peer.port) + "\n"
                     "pid_filename " + dir + "/squid.pid\n"
                     "cache_log " + dir + "/cache.log\n"
                     "coredump_dir " + dir + "\n"
                     "access_log none\n"
                     "cache deny all\n"
                     "cache_mem 8 MB\n"
                     "netdb_filename none\n"
                     "pinger_enable off\n"
                     "logfile_rotate 0\n"
                     "shutdown_lifetime 0 seconds\n"
                     "http_access allow localhost\n"
                     "http_access deny all\n");
  peer.process = std::make_unique<Process>(Process::Options{
      {"/usr/sbin/squid", "-N", "-f", config.string()}, peer.dir.path() / "stdout.txt", peer.dir.path() / "stderr.txt"});
  if (!wait_for_port(peer.port, 30s)) return std::nullopt;
  return peer;
}

// `parallel_streams` transfers at once through an HTTP CONNECT proxy into the
// sink; the aggregate MB/s, or 0 when one failed.
double parallel_mbps(std::uint16_t proxy_port, const TcpServer& sink, int& finished) {
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> streams;
  for (int i = 0; i < parallel_streams; ++i) {
    streams.emplace_back([&] {
      static const std::vector<char> chunk(1 << 20, 'x');
      Fd fd = open_http_connect(proxy_port, sink.port(), true);
      if (!fd) {
        failed = true;
        return;
      }
      for (std::size_t sent = 0; sent < parallel_stream_bytes; sent += chunk.size()) {
        send_bytes(fd, {chunk.data(), chunk.size()});
      }
      ::shutdown(fd.get(), SHUT_WR);
      recv_until_close(fd);
    });
  }
  for (auto& stream : streams) stream.join();
  finished += parallel_streams;
  if (failed || !sink.wait_finished(finished, 60s)) return 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return parallel_streams * double(parallel_stream_bytes) / seconds / 1e6;
}

// Connections that never say a word: they only hold the gateway's descriptors.
// Answers once the gateway has accepted all of them.
std::vector<Fd> open_idle_connections(GatewayProcess& gateway, int count) {
  return open_connections_accepted(gateway.port(), count);
}

// Connections whose request head never ends: most of the head at once, then one
// carriage return per millisecond; a connection the gateway closes is opened again.
class TricklingClients {
 public:
  TricklingClients(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port] {
        while (!stop_) {
          Fd fd = connect_to(port);
          send_bytes(fd, std::string(60000, '\r'));
          while (!stop_ && ::send(fd.get(), "\r", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(1ms);
        }
      });
    }
  }
  ~TricklingClients() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

double handshakes_per_second(std::uint16_t port, const std::string& request = socks_connect) {
  const auto start = Clock::now();
  for (int i = 0; i < handshake_count; ++i) {
    Fd fd = open_socks(port, true, request);
    if (!fd) return 0;
  }
  return handshake_count / std::chrono::duration<double>(Clock::now() - start).count();
}

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void print_ratio(const char* what, double value, double reference, const char* unit, const char* goal) {
  std::printf("%-44s %10.1f %-6s ratio %5.2f   %s\n", what, value, unit, reference > 0 ? value / reference : 0.0,
              goal);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Thousands of connections at once, on this side as well.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::printf("vardel-gateway benchmark (%zu MiB per stream; best of %d rounds for streams, of %d for the rest)\n\n",
              stream_bytes >> 20, throughput_rounds, stream_rounds);

  // Throughput -------------------------------------------------------------
  TcpServer sink = make_sink(Role::sink);
  TcpServer hop_sink = make_sink(Role::sink);
  TcpServer socks_sink = make_sink(Role::socks);
  TcpServer http_sink = make_sink(Role::http);
  TcpServer microsocks_sink = make_sink(Role::sink);
  TcpServer dante_sink = make_sink(Role::sink);
  TcpServer tinyproxy_sink = make_sink(Role::sink);
  TcpServer squid_sink = make_sink(Role::sink);

  BlockingSpliceRelay one_hop(hop_sink.port());
  auto socks_gateway = start_gateway("socks", socks_sink.port());
  auto http_gateway = start_gateway("http", http_sink.port());
  auto microsocks = start_microsocks(false);
  auto dante = start_dante();
  auto tinyproxy = start_tinyproxy(tinyproxy_sink.port());
  auto squid = start_squid();

  struct Line {
    const char* name;
    Path path;
  };
  std::vector<Line> lines;
  lines.push_back({"direct", {[&] { return connect_to(sink.port()); }, &sink}});
  lines.push_back({"splice relay", {[&] { return connect_to(one_hop.port()); }, &hop_sink}});
  lines.push_back({"gateway socks", {[&] { return open_socks(socks_gateway->port(), true); }, &socks_sink}});
  lines.push_back({"gateway http",
                   {[&] { return open_http_connect(http_gateway->port(), http_sink.port(), true); }, &http_sink}});
  if (microsocks) {
    lines.push_back({"microsocks",
                     {[&] { return open_socks(microsocks->port, false, connect_request(microsocks_sink.port())); },
                      &microsocks_sink}});
  }
  if (dante) {
    lines.push_back({"dante",
                     {[&] { return open_socks(dante->port, false, connect_request(dante_sink.port())); }, &dante_sink}});
  }
  if (tinyproxy) {
    lines.push_back({"tinyproxy",
                     {[&] { return open_http_connect(tinyproxy->port, tinyproxy_sink.port(), false); }, &tinyproxy_sink}});
  }
  if (squid) {
    lines.push_back({"squid", {[&] { return open_http_connect(squid->port, squid_sink.port(), false); }, &squid_sink}});
  }
  std::vector<std::function<double()>> measures;
  for (auto& line : lines) measures.push_back([&line] { return one_stream_mbps(line.path); });
  const auto best = interleaved_best(measures, throughput_rounds);
  auto mbps = [&](std::string_view name) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (name == lines[i].name) return best[i];
    }
    return 0.0;
  };
  const double direct = mbps("direct");
  const double hop = mbps("splice relay");
  const double via_socks = mbps("gateway socks");
  const double via_http = mbps("gateway http");
  print_ratio("direct (reference line)", direct, direct, "MB/s", "");
  print_ratio("minimal blocking splice relay / direct", hop, direct, "MB/s", "");
  print_ratio("vardel-gateway SOCKS5 / splice relay", via_socks, hop, "MB/s", "goal >= 0.95");
  print_ratio("vardel-gateway HTTP CONNECT / splice relay", via_http, hop, "MB/s", "goal >= 0.95");
  const struct {
    const char* peer;
    double gateway;
    const char* label;
    const char* ratio_label;
  } peers[] = {
      {"microsocks", via_socks, "microsocks / direct", "vardel-gateway SOCKS5 / microsocks"},
      {"dante", via_socks, "dante / direct", "vardel-gateway SOCKS5 / dante"},
      {"tinyproxy", via_http, "tinyproxy CONNECT / direct", "vardel-gateway HTTP CONNECT / tinyproxy"},
      {"squid", via_http, "squid CONNECT / direct", "vardel-gateway HTTP CONNECT / squid"},
  };
  for (const auto& peer : peers) {
    const double figure = mbps(peer.peer);
    if (figure == 0) {
      std::printf("%s not installed or not started: skipped\n", peer.peer);
      continue;
    }
    print_ratio(peer.label, figure, direct, "MB/s", "");
    print_ratio(peer.ratio_label, peer.gateway, figure, "MB/s", "goal > 1.00");
  }
  if (dante) stop_dante(*dante);

  // The relay alone --------------------------------------------------------
  {
    TcpServer splice_sink = make_sink(Role::sink);
    TcpServer copy_sink = make_sink(Role::sink);
    InProcessRelay splice_relay(splice_sink.port(), RelayMethod::splice);
    InProcessRelay copy_relay(copy_sink.port(), RelayMethod::copy);
    Path through_splice{[&] { return connect_to(splice_relay.port()); }, &splice_sink};
    Path through_copy{[&] { return connect_to(copy_relay.port()); }, &copy_sink};
    const auto relays = interleaved_best(
        {[&] { return one_stream_mbps(through_splice); }, [&] { return one_stream_mbps(through_copy); }},
        stream_rounds);
    print_ratio("relay splice / read/write loop (in process)", relays[0], relays[1], "MB/s", "");
  }

  // Handshakes -------------------------------------------------------------
  std::printf("\n");
  if (auto authenticated_microsocks = start_microsocks(true)) {
    // The gateway's upstream plays the helper and answers the CONNECT itself;
    // microsocks connects to a listener of the same kind: both sides do one
    // authenticated handshake and one upstream connection.
    QuickPeer helper(Role::socks);
    QuickPeer target(Role::sink);
    auto handshake_gateway = start_gateway("socks", helper.port());
    const auto rates = interleaved_best(
        {[&] { return handshakes_per_second(handshake_gateway->port()); },
         [&] { return handshakes_per_second(authenticated_microsocks->port, connect_request(target.port())); }},
        stream_rounds);
    print_ratio("handshakes/s microsocks -u -P (reference)", rates[1], rates[1], "1/s", "");
    print_ratio("handshakes/s vardel-gateway / microsocks", rates[0], rates[1], "1/s", "goal >= 0.75");
  } else {
    std::printf("microsocks not installed: handshakes skipped\n");
  }

  // Under attack -----------------------------------------------------------
  std::printf("\n");
  {
    int finished = lines[3].path.finished;  // the HTTP gateway's sink
    const auto rates = interleaved_best(
        {[&] { return parallel_mbps(http_gateway->port(), http_sink, finished); },
         [&] {
           auto idle = open_idle_connections(*http_gateway, idle_attackers);
           const double rate = parallel_mbps(http_gateway->port(), http_sink, finished);
           // Let the gateway finish with them (and log them) before the next measure.
           idle.clear();
           const auto deadline = Clock::now() + 30s;
           while (open_descriptors(http_gateway->process().pid()) > 100 && Clock::now() < deadline) {
             std::this_thread::sleep_for(10ms);
           }
           return rate;
         },
         [&] {
           TricklingClients trickling(http_gateway->port(), trickling_attackers);
           std::this_thread::sleep_for(200ms);  // the heads are large before the transfers start
           return parallel_mbps(http_gateway->port(), http_sink, finished);
         }},
        stream_rounds);
    print_ratio("8 parallel transfers alone (reference)", rates[0], rates[0], "MB/s", "");
    print_ratio("8 transfers beside 2000 idle connections", rates[1], rates[0], "MB/s", "goal >= 0.90");
    print_ratio("8 transfers beside 4 trickled heads", rates[2], rates[0], "MB/s", "goal >= 0.90");
  }

  // Idle memory ------------------------------------------------------------
  {
    const auto pid = socks_gateway->process().pid();
    const long before = resident_kib(pid);
    std::vector<Fd> idle;
    idle.reserve(idle_connections);
    for (int i = 0; i < idle_connections; ++i) {
      Fd fd = open_socks(socks_gateway->port(), true);
      if (!fd) break;
      idle.push_back(std::move(fd));
    }
    // One more round trip so the gateway has settled every relay.
    std::this_thread::sleep_for(200ms);
    const long after = resident_kib(pid);
    const double per_connection = idle.empty() ? 0 : double(after - before) / double(idle.size());
    std::printf("\n%-44s %10.2f KiB   (%zu idle relayed connections; goal < 20 KiB)\n",
                "resident memory per idle connection", per_connection, idle.size());
  }
  return 0;
}
