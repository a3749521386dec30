#pragma once

// Real processes, sockets and files for the gateway tests (Linux).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <memory>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::gateway::testing {

using namespace std::chrono_literals;

// The shared test support: the child-process stand-in, files, folders, ports.
using vardel::test_support::free_port;
using vardel::test_support::Process;
using vardel::test_support::read_file;
using vardel::test_support::TempDir;
using vardel::test_support::write_file;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = 10s);
Fd connect_to(std::uint16_t port);
// Polls a file until it contains the text (bounded).
bool wait_for_text(const std::filesystem::path& path, std::string_view text,
                   std::chrono::milliseconds limit = 10s);

void send_bytes(const Fd& fd, std::string_view bytes);
// Reads exactly n bytes; fewer if the peer closes or nothing comes for 5 s.
std::string recv_exact(const Fd& fd, std::size_t n);
// Reads until the peer closes (bounded); `closed` tells whether it did.
std::string recv_until_close(const Fd& fd, bool* closed = nullptr);

std::string bytes(std::initializer_list<int> values);

// CPU time (user + system) a process has used so far, from /proc.
std::chrono::milliseconds cpu_time(int pid);
// How many descriptors a process holds, from /proc.
int open_descriptors(int pid);
// How many connections wait in the accept queue of the IPv4 listener on `port`,
// from /proc/net/tcp; -1 when there is no such listener.
int accept_queue_length(std::uint16_t port);
// Opens `count` connections to a listener on 127.0.0.1, waiting after each batch
// until the server has accepted them, so that its backlog never overflows (an
// overflow costs a dropped SYN and a second's wait).
std::vector<Fd> open_connections_accepted(std::uint16_t port, int count);
// Raises this process's own soft descriptor limit towards `wanted` (never above
// the hard limit); answers the soft limit now in force.
unsigned raise_own_descriptor_limit(unsigned wanted);

// A TCP server on 127.0.0.1 that runs `handler` on each accepted connection in
// its own thread and counts connections.
class TcpServer {
 public:
  using Handler = std::function<void(Fd&)>;
  explicit TcpServer(Handler handler);
  ~TcpServer();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Waits (bounded) until `count` connections have finished their handler.
  bool wait_finished(int count, std::chrono::milliseconds limit = 10s) const;

 private:
  void accept_loop();
  Handler handler_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  std::thread acceptor_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

// An HTTP origin: answers every request with 200 and a fixed body, then closes.
class OriginServer {
 public:
  explicit OriginServer(std::string body);
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }

 private:
  std::string body_;
  TcpServer server_;
};

// Forwards every connection to 127.0.0.1:target and counts them.
class CountingForwarder {
 public:
  explicit CountingForwarder(std::uint16_t target);
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }

 private:
  std::uint16_t target_;
  TcpServer server_;
};

// Relays bytes both ways until either side ends.
void pump_both_ways(Fd& a, Fd& b);

std::filesystem::path gateway_binary();

// A running vardel-gateway with its own temporary directory.
class GatewayProcess {
 public:
  struct Config {
    std::string protocol = "socks";
    std::string username = "alice";
    std::string password = "s3cret:pw";
    std::uint16_t target_port = 9;
    std::optional<unsigned> open_files_limit;       // soft and hard
    std::optional<unsigned> open_files_soft_limit;  // soft only
    // Standard output and error appended to the log file, as desktop-shell starts it.
    bool output_into_log = false;
    std::string extra_json;  // appended inside the JSON object
    // Runs before the program starts, with the log file's path (its folder exists).
    std::function<void(const std::filesystem::path&)> before_start;
  };
  explicit GatewayProcess(const Config& config);
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  std::filesystem::path stderr_path() const { return dir_.path() / "stderr.txt"; }
  std::string log() const { return read_file(log_path_); }
  bool started() const { return started_; }
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::filesystem::path log_path_;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

}  // namespace vardel::gateway::testing
