/*
 * Supplies the gateway tests with sockets, small servers, a running gateway and readings from
 * /proc. Fd owns a descriptor, and the receive helpers poll before they read, so a silent peer
 * ends in a short result instead of a hang. TcpServer accepts on one thread and runs its handler
 * on a new thread per connection; OriginServer and CountingForwarder are handlers on top of it.
 * GatewayProcess writes a configuration, starts the binary and waits for its log to report the
 * start.
 */
#include "tests/gateway/support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vardel::gateway::testing {
namespace {

// Limits each single wait, not a whole call: a peer that sends one byte every 4 seconds keeps a
// receive loop going.
constexpr int io_wait_ms = 5000;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Also true when the peer has hung up or the socket has an error, since poll reports both unasked;
// the recv that follows then shows which. False covers a timeout and a failed poll.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose it.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Fd connect_to(std::uint16_t port) {
  // Close-on-exec keeps the socket out of child processes, where an inherited copy would hold the
  // connection open after the test closed its own.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Makes a real connection and drops it at once, so a server that counts connections would
    // count this one too.
    if (connect_to(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool wait_for_text(const std::filesystem::path& path, std::string_view text,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Searches the whole file each time, so text logged before the call matches as well. The file
    // is read before the deadline is checked, so even a zero limit gets one look.
    if (read_file(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void send_bytes(const Fd& fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const auto n = ::send(fd.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    // A send error ends the call silently; callers notice it by what the peer received.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string recv_exact(const Fd& fd, std::size_t n) {
  std::string out;
  char buffer[65536];
  while (out.size() < n && wait_readable(fd.get(), io_wait_ms)) {
    // Asks for no more than is still missing, so later bytes stay in the socket for the next read.
    const auto got = ::recv(fd.get(), buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string recv_until_close(const Fd& fd, bool* closed) {
  std::string out;
  char buffer[65536];
  if (closed) *closed = false;
  while (wait_readable(fd.get(), io_wait_ms)) {
    const auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // An orderly end and an error such as a reset both count as closed; only running out of time
    // leaves closed false.
    if (got <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Takes ints so that values above 127 such as 0xFF need no cast, and builds a string in which zero
// bytes are kept.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::chrono::milliseconds cpu_time(int pid) {
  // Fields after the command name's closing parenthesis; utime and stime are the
  // 14th and 15th fields of the whole line, in clock ticks.
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis is searched for because the command name may contain some itself. Two
  // characters further on starts field 3, which is why the loop counts from 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stoll(field);
  }
  // For example, 250 ticks at 100 per second give 2500 ms.
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

int open_descriptors(int pid) {
  int count = 0;
  std::error_code error;
  // The error-code forms do not throw if the process goes away meanwhile; the count so far is
  // returned, or 0 if the directory cannot be opened.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

int accept_queue_length(std::uint16_t port) {
  // Rows: "sl local_address rem_address st tx_queue:rx_queue ..."; a listener
  // (st 0A) shows its accept queue as rx_queue.
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  char wanted_local[16];
  // The table shows ports as upper-case hex, so 8080 is looked up as ":1F90".
  std::snprintf(wanted_local, sizeof wanted_local, ":%04X", port);
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || !local.ends_with(wanted_local)) continue;
    const auto colon = queues.find(':');
    // The receive queue is the hex number after the colon: "00000000:0000000A" gives 10. A result
    // of -1 means that no listener was found.
    return colon == std::string::npos ? -1 : std::stoi(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

std::vector<Fd> open_connections_accepted(std::uint16_t port, int count) {
  constexpr int batch = 50;  // well below the gateway's backlog of 100
  std::vector<Fd> connections;
  connections.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(connections.size()) < count) {
    for (int i = 0; i < batch && static_cast<int>(connections.size()) < count; ++i) {
      connections.push_back(connect_to(port));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Lets the gateway empty its queue before the next batch, so the backlog does not overflow.
    // After 10 seconds it goes on regardless. A failed connect still adds an empty Fd, so callers
    // may need to check the entries.
    while (accept_queue_length(port) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  return connections;
}

unsigned raise_own_descriptor_limit(unsigned wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    // Only the soft limit is raised, and at most to the hard one, so the result can be lower than
    // wanted.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<unsigned>(limit.rlim_cur);
}

TcpServer::TcpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose a free port, which getsockname reads back. The accept thread
  // starts last, when the listener and port_ are ready.
  auto address = loopback(0);
  ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_.get(), 128);
  socklen_t length = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpServer::~TcpServer() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  // The acceptor is joined first so that no worker can be added while the workers are joined. Each
  // handler has to return, or this destructor blocks.
  acceptor_.join();
  std::lock_guard lock(workers_mutex_);
  for (auto& worker : workers_) worker.join();
}

void TcpServer::accept_loop() {
  while (!stopping_) {
    if (!wait_readable(listener_.get(), 100)) continue;
    Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    ++connections_;
    std::lock_guard lock(workers_mutex_);
    // The shared pointer gives the handler a modifiable Fd from a lambda whose own captures are
    // const.
    workers_.emplace_back([this, fd = std::make_shared<Fd>(std::move(client))] {
      handler_(*fd);
      fd->reset();
      // Counted after the socket is closed, so once wait_finished succeeds the handler's results
      // are complete and the connection is gone.
      ++finished_;
    });
  }
}

bool TcpServer::wait_finished(int count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (finished_.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

OriginServer::OriginServer(std::string body)
    : body_(std::move(body)), server_([this](Fd& fd) {
        std::string head;
        char c;
        // Reads byte by byte to stop exactly at the blank line that ends the request head. If the
        // head never completes, the response is sent anyway.
        while (head.find("\r\n\r\n") == std::string::npos && wait_readable(fd.get(), io_wait_ms) &&
               ::recv(fd.get(), &c, 1, 0) == 1) {
          head.push_back(c);
        }
        send_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
        ::shutdown(fd.get(), SHUT_WR);
        recv_until_close(fd);
      }) {}

void pump_both_ways(Fd& a, Fd& b) {
  pollfd fds[2] = {{a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}};
  char buffer[65536];
  while (::poll(fds, 2, io_wait_ms) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // The first end on either side stops both directions, and so does a silence of 5 seconds; a
      // one-sided close is not passed on.
      if (got <= 0) return;
      send_bytes(i == 0 ? b : a, std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }
}

CountingForwarder::CountingForwarder(std::uint16_t target)
    : target_(target), server_([this](Fd& client) {
        Fd upstream = connect_to(target_);
        // If the target cannot be reached, the handler returns and the client just sees its
        // connection close.
        if (upstream) pump_both_ways(client, upstream);
      }) {}

std::filesystem::path gateway_binary() {
  return std::filesystem::path(VARDEL_TEST_BINARY_DIR) / "gateway" / "vardel-gateway";
}

GatewayProcess::GatewayProcess(const Config& config) {
  port_ = free_port();
  log_path_ = dir_.path() / "logs" / "share-test.log";
  const auto config_path = dir_.path() / "share.json";
  // The hook runs before the gateway exists and is given the log path, so its directory is created
  // first.
  if (config.before_start) {
    std::filesystem::create_directories(log_path_.parent_path());
    config.before_start(log_path_);
  }
  // The values are pasted in without escaping, so they must not contain quotes or backslashes.
  // extra_json has to begin with a comma, since it follows target_port directly.
  write_file(config_path, "{\"log_path\": \"" + log_path_.string() + "\", \"protocol\": \"" + config.protocol +
                              "\", \"listen_host\": \"127.0.0.1\", \"listen_port\": " + std::to_string(port_) +
                              ", \"username\": \"" + config.username + "\", \"password\": \"" +
                              config.password + "\", \"target_host\": \"127.0.0.1\", \"target_port\": " +
                              std::to_string(config.target_port) + config.extra_json + "}");
  // The child's output is to be opened inside this directory, so it must exist before the gateway
  // runs.
  if (config.output_into_log) std::filesystem::create_directories(log_path_.parent_path());
  process_ = std::make_unique<Process>(Process::Options{
      .argv = {gateway_binary().string(), "--config", config_path.string()},
      .stdout_path = config.output_into_log ? log_path_ : dir_.path() / "stdout.txt",
      .stderr_path = config.output_into_log ? log_path_ : stderr_path(),
      .open_files_limit = config.open_files_limit,
      .open_files_soft_limit = config.open_files_soft_limit});
  started_ = wait_for_text(log_path_, "gateway started");
}

}  // namespace vardel::gateway::testing
