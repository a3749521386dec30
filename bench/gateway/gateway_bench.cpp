// Measures, in one run and side by side:
//  - single-stream throughput: direct, through vardel-gateway (SOCKS5 and HTTP
//    CONNECT), through microsocks, through dante and through tinyproxy;
//  - the relay itself: splice(2) against the read/write loop, in process;
//  - authenticated SOCKS5 handshakes per second: vardel-gateway against microsocks;
//  - resident memory per idle relayed connection.
// Every figure is printed as a ratio against its reference.

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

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

constexpr std::size_t stream_bytes = 128u << 20;
constexpr int stream_rounds = 3;
constexpr int handshake_count = 2000;
constexpr int idle_connections = 1000;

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

// Sends stream_bytes after `prepare` opened the path; answers MB/s, the best
// of the rounds. Ends when the receiving end has seen the end of stream.
double stream_mbps(const std::function<Fd()>& open, const TcpServer& sink) {
  std::vector<char> chunk(1 << 20, 'x');
  double best = 0;
  for (int round = 0; round < stream_rounds; ++round) {
    const int finished_before = round;
    Fd fd = open();
    if (!fd) return 0;
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < stream_bytes; sent += chunk.size()) send_bytes(fd, {chunk.data(), chunk.size()});
    ::shutdown(fd.get(), SHUT_WR);
    recv_until_close(fd);
    if (!sink.wait_finished(finished_before + 1, 60s)) return 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, stream_bytes / seconds / 1e6);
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

// An in-process relay in front of the sink, with the chosen relay method.
class InProcessRelay {
 public:
  InProcessRelay(std::uint16_t target, RelayMethod method)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_(target),
        method_(method) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InProcessRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto client = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, session(std::move(client)), asio::detached);
    }
  }
  asio::awaitable<void> session(asio::ip::tcp::socket client) {
    asio::ip::tcp::socket upstream(io_);
    co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), target_}, asio::use_awaitable);
    co_await relay_both_ways(client, upstream, method_);
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t target_;
  RelayMethod method_;
  std::thread thread_;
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
  std::printf("vardel-gateway benchmark (%zu MiB per stream, best of %d)\n\n", stream_bytes >> 20, stream_rounds);

  // Throughput -------------------------------------------------------------
  TcpServer sink = make_sink(Role::sink);
  TcpServer socks_sink = make_sink(Role::socks);
  TcpServer http_sink = make_sink(Role::http);

  const double direct = stream_mbps([&] { return connect_to(sink.port()); }, sink);
  print_ratio("direct (reference)", direct, direct, "MB/s", "");

  auto socks_gateway = start_gateway("socks", socks_sink.port());
  const double through_gateway =
      stream_mbps([&] { return open_socks(socks_gateway->port(), true); }, socks_sink);
  print_ratio("vardel-gateway SOCKS5 / direct", through_gateway, direct, "MB/s", "goal >= 0.90");

  double microsocks_mbps = 0;
  if (auto microsocks = start_microsocks(false)) {
    TcpServer ms_sink = make_sink(Role::sink);
    microsocks_mbps = stream_mbps(
        [&] { return open_socks(microsocks->port, false, connect_request(ms_sink.port())); },
        ms_sink);
    print_ratio("microsocks / direct", microsocks_mbps, direct, "MB/s", "");
    print_ratio("vardel-gateway SOCKS5 / microsocks", through_gateway, microsocks_mbps, "MB/s", "goal > 1.00");
  } else {
    std::printf("microsocks not installed: skipped\n");
  }

  if (auto dante = start_dante()) {
    TcpServer dante_sink = make_sink(Role::sink);
    const double dante_mbps = stream_mbps(
        [&] { return open_socks(dante->port, false, connect_request(dante_sink.port())); }, dante_sink);
    print_ratio("dante / direct", dante_mbps, direct, "MB/s", "");
    print_ratio("vardel-gateway SOCKS5 / dante", through_gateway, dante_mbps, "MB/s", "goal > 1.00");
    stop_dante(*dante);
  } else {
    std::printf("dante-server (danted) not installed or not started: skipped\n");
  }

  auto http_gateway = start_gateway("http", http_sink.port());
  const double http_through_gateway =
      stream_mbps([&] { return open_http_connect(http_gateway->port(), http_sink.port(), true); }, http_sink);
  print_ratio("vardel-gateway HTTP CONNECT / direct", http_through_gateway, direct, "MB/s", "goal >= 0.90");
  {
    TcpServer tp_sink = make_sink(Role::sink);
    if (auto tinyproxy = start_tinyproxy(tp_sink.port())) {
      const double tinyproxy_mbps =
          stream_mbps([&] { return open_http_connect(tinyproxy->port, tp_sink.port(), false); }, tp_sink);
      print_ratio("tinyproxy CONNECT / direct", tinyproxy_mbps, direct, "MB/s", "");
      print_ratio("vardel-gateway HTTP CONNECT / tinyproxy", http_through_gateway, tinyproxy_mbps, "MB/s",
                  "goal > 1.00");
    } else {
      std::printf("tinyproxy not installed: skipped\n");
    }
  }

  // The relay alone --------------------------------------------------------
  {
    TcpServer relay_sink = make_sink(Role::sink);
    InProcessRelay splice_relay(relay_sink.port(), RelayMethod::splice);
    InProcessRelay copy_relay(relay_sink.port(), RelayMethod::copy);
    TcpServer* sink_ptr = &relay_sink;
    int done = 0;
    auto counted = [&](std::uint16_t port) {
      // Both relays feed the same sink, so count its finished streams across runs.
      std::vector<char> chunk(1 << 20, 'x');
      double best = 0;
      for (int round = 0; round < stream_rounds; ++round) {
        Fd fd = connect_to(port);
        const auto start = Clock::now();
        for (std::size_t sent = 0; sent < stream_bytes; sent += chunk.size()) send_bytes(fd, {chunk.data(), chunk.size()});
        ::shutdown(fd.get(), SHUT_WR);
        recv_until_close(fd);
        sink_ptr->wait_finished(++done, 60s);
        best = std::max(best, stream_bytes / std::chrono::duration<double>(Clock::now() - start).count() / 1e6);
      }
      return best;
    };
    const double splice_mbps = counted(splice_relay.port());
    const double copy_mbps = counted(copy_relay.port());
    print_ratio("relay splice / direct", splice_mbps, direct, "MB/s", "");
    print_ratio("relay read/write loop / direct", copy_mbps, direct, "MB/s", "");
    print_ratio("relay splice / read/write loop", splice_mbps, copy_mbps, "MB/s", "");
  }

  // Handshakes -------------------------------------------------------------
  std::printf("\n");
  {
    // The gateway's upstream answers the CONNECT itself, so both sides of the
    // comparison do one authenticated handshake and one upstream connection.
    const double gateway_rate = handshakes_per_second(socks_gateway->port());
    if (auto microsocks = start_microsocks(true)) {
      // microsocks connects to the requested 127.0.0.1:80 itself; give it a listener there instead.
      TcpServer target([](Fd& fd) { drain(fd); });
      const double microsocks_rate = handshakes_per_second(microsocks->port, connect_request(target.port()));
      print_ratio("handshakes/s microsocks (reference)", microsocks_rate, microsocks_rate, "1/s", "");
      print_ratio("handshakes/s vardel-gateway / microsocks", gateway_rate, microsocks_rate, "1/s", "goal > 1.00");
    } else {
      print_ratio("handshakes/s vardel-gateway", gateway_rate, gateway_rate, "1/s", "");
    }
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
