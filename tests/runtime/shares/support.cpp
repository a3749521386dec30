#include "tests/runtime/shares/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/processes.hpp"
#include "runtime/process/port_probe.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/shares/shares.hpp"

namespace vardel::runtime::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on 127.0.0.1 at a port the system chooses.
int listen_on_any_port(std::uint16_t& port) {
  // SOCK_CLOEXEC keeps spawned children from inheriting the listener; an inherited copy would hold
  // the port after this process closes its own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // The bind asked for port 0, so the number the kernel picked is known only after it is read back
  // here.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

void wait_until_listening(std::uint16_t port, const char* what) {
  if (!wait_for_port("127.0.0.1", port, true, 10s, ProbeTiming{})) {
    throw std::runtime_error(std::string(what) + " did not start listening");
  }
}

// The reset makes a second call do nothing, and a child handed over earlier is skipped the same
// way.
void stop_if_present(std::optional<platform::ChildProcess>& child) {
  if (child) stop_child_process(*child);
  child.reset();
}

}  // namespace

ForeignListener::ForeignListener() { fd_ = listen_on_any_port(port_); }
ForeignListener::~ForeignListener() { ::close(fd_); }

// The socket already listens before the thread starts, so serve() sees a valid fd_, and port() and
// url() are right once the constructor returns.
OriginServer::OriginServer() {
  fd_ = listen_on_any_port(port_);
  thread_ = std::thread([this] { serve(); });
}

// The order matters: set the flag, join, then close. Closing first would leave serve() polling a
// descriptor number that may already belong to something else.
OriginServer::~OriginServer() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::string OriginServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void OriginServer::serve() {
  while (!stopping_) {
    pollfd waiting{fd_, POLLIN, 0};
    // The 100 ms limit is what lets an idle loop notice stopping_; a timeout and a poll error both
    // lead back to that test.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    // The blank line that ends the headers may arrive split over several reads, so the whole text
    // is searched each time. The limit is tested before a read: at 65535 bytes one more read of up
    // to 4096 is still accepted. A client silent for 5 seconds ends the reading but is answered
    // all the same.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) break;
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string body = kBody;
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

platform::ChildProcess spawn(const std::string& program, const std::vector<std::string>& arguments,
                             const fs::path& log_path) {
  auto out = platform::OutputFile::open_for_append(log_path);
  if (!out) throw std::runtime_error("cannot open " + log_path.string() + ": " + out.error());
  // Standard output and standard error each get their own handle to one log. The request holds
  // pointers to these locals, so both must live until spawn_child returns.
  auto err = out->duplicate();
  if (!err) throw std::runtime_error("cannot duplicate log handle: " + err.error());
  platform::SpawnRequest launch;
  launch.program = program;
  launch.arguments = arguments;
  launch.standard_output = &*out;
  launch.standard_error = &*err;
  auto child = platform::spawn_child(launch);
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
  return std::move(*child);
}

UpstreamProxies::UpstreamProxies(const fs::path& dir) {
  socks_port_ = free_port();
  socks_ = spawn("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(socks_port_)}, dir / "microsocks.log");
  http_port_ = free_port();
  fs::path config = dir / "tinyproxy.conf";
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before tinyproxy reads it.
  std::ofstream(config) << "Port " << http_port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n";
  // With -d tinyproxy stays in the foreground, so the recorded child is the server itself and
  // stopping it frees the port.
  http_ = spawn("tinyproxy", {"-d", "-c", config.string()}, dir / "tinyproxy.log");
  wait_until_listening(socks_port_, "microsocks");
  wait_until_listening(http_port_, "tinyproxy");
}

UpstreamProxies::~UpstreamProxies() {
  stop_if_present(socks_);
  stop_if_present(http_);
}

// May be called once only, since it dereferences socks_ unchecked. A moved-from optional stays
// engaged, so the reset is needed to keep the destructor from stopping the child that the record
// now owns.
HelperProcess UpstreamProxies::take_helper_record(const store::StoragePaths& paths) {
  HelperProcess helper{std::move(*socks_)};
  socks_.reset();
  helper.profile_id = "profile-1";
  helper.log_path = paths.logs_dir / "helper.log";
  helper.pid_path = paths.runtime_dir / "helper.pid";
  helper.http_port = http_port_;
  helper.socks_port = socks_port_;
  return helper;
}

// The two ports are only written into the record; the sleeping process listens on neither.
HelperProcess sleeping_helper(const store::StoragePaths& paths, std::uint16_t http_port, std::uint16_t socks_port) {
  HelperProcess helper{spawn("sleep", {"120"}, paths.runtime_dir / "sleep.out")};
  helper.profile_id = "profile-1";
  helper.log_path = paths.logs_dir / "helper.log";
  helper.pid_path = paths.runtime_dir / "helper.pid";
  helper.http_port = http_port;
  helper.socks_port = socks_port;
  return helper;
}

void use_built_gateway() {
  ::setenv("VARDEL_GATEWAY_BIN", VARDEL_TEST_BINARY_DIR "/gateway/vardel-gateway", 1);
}

fs::path use_script_gateway(const fs::path& dir, const std::string& body) {
  fs::path script = dir / "fake-gateway.sh";
  std::ofstream(script) << "#!/bin/sh\n" << body;
  // The script is run as a program, so it needs the execute bit that a newly written file lacks.
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("VARDEL_GATEWAY_BIN", script.c_str(), 1);
  return script;
}

// With -f an HTTP status of 400 or above also makes curl fail, so an error page gives nothing
// instead of a body.
std::optional<std::string> fetch_through_share(const store::SharedProxy& share, const std::string& password,
                                               const std::string& url) {
  std::string address = share.listen_host + ":" + std::to_string(share.listen_port);
  std::vector<std::string> arguments{"-sS", "-f", "--max-time", "15", "--noproxy", ""};
  if (share.protocol == store::ShareProtocol::http) {
    arguments.insert(arguments.end(), {"--proxy", "http://" + address, "--proxy-user", share.username + ":" + password});
  } else {
    // The socks5h scheme leaves resolving the host name to the proxy, where plain socks5 would
    // resolve it in curl.
    arguments.insert(arguments.end(), {"--proxy", "socks5h://" + address, "--proxy-user", share.username + ":" + password});
  }
  arguments.push_back(url);
  auto run = platform::run_tool("curl", arguments, platform::ToolOutput::capture);
  if (!run || run->exit_code != 0) return std::nullopt;
  return run->output;
}

void stop_everything(RuntimeState& state) {
  stop_all_shares(state);
  if (state.tunnel) stop_child_process(state.tunnel->child);
  state.tunnel.reset();
  if (state.helper) stop_child_process(state.helper->child);
  state.helper.reset();
}

}  // namespace vardel::runtime::testing
