#include "tests/shell/stdio_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>


namespace vardel::shell::testing {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> environment_with(const Environment& overrides) {
  test_support::EnvironmentChanges changes;
  for (const auto& [name, value] : overrides) changes[name] = value;
  return test_support::environment_with(changes);
}

std::string run_output(const std::vector<std::string>& argv, const Environment& overrides, int* exit_code) {
  auto finished = test_support::run_to_end(argv, environment_with(overrides));
  if (exit_code != nullptr) *exit_code = finished.exit_code;
  return trimmed(finished.out);
}

StdioShell::StdioShell(const std::string& program, const Environment& overrides)
    : StdioShell(std::vector<std::string>{program, "--stdio"}, overrides) {}

StdioShell::StdioShell(const std::vector<std::string>& command, const Environment& overrides)
    : process_(test_support::Process::Options{.argv = command,
                                              .environment = environment_with(overrides),
                                              .pipe_stdin = true,
                                              .pipe_stdout = true}) {}

StdioShell::~StdioShell() {
  // Closing the input ends it once the jobs in flight have answered.
  process_.close_input();
  process_.wait_exit(std::chrono::seconds(30));
}

void StdioShell::kill_hard() { process_.kill_now(); }

std::string StdioShell::read_line() {
  auto line = process_.read_line_within(std::chrono::seconds(60));
  if (!line) throw std::runtime_error("no answer within 60 s, or desktop-shell closed its output");
  line->pop_back();  // the line feed
  return *line;
}

nlohmann::json StdioShell::call(const std::string& command, const nlohmann::json& args) {
  const int id = next_id_++;
  std::string line = nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
  if (!process_.write_input(line)) {
    throw std::runtime_error("cannot write the request");
  }
  nlohmann::json answer = nlohmann::json::parse(read_line());
  if (answer["id"] != id) throw std::runtime_error("answer for another request: " + answer.dump());
  return answer;
}

void StdioShell::send(std::string_view lines) {
  if (!process_.write_input(lines)) throw std::runtime_error("cannot write the requests");
}

nlohmann::json StdioShell::next_answer() { return nlohmann::json::parse(read_line()); }

nlohmann::json StdioShell::ok(const std::string& command, const nlohmann::json& args) {
  nlohmann::json answer = call(command, args);
  if (!answer.contains("ok")) throw std::runtime_error(command + " failed: " + answer["error"].dump());
  return answer["ok"];
}

nlohmann::json profile(const std::string& id, const std::string& name, std::uint16_t http, std::uint16_t socks) {
  return nlohmann::json{{"id", id},
                        {"name", name},
                        {"brokerBaseUrl", "https://127.0.0.1:8443/relay"},
                        {"clientToken", "token"},
                        {"verifyTls", true},
                        {"http2Ctl", false},
                        {"http2Data", false},
                        {"httpPort", http},
                        {"socksPort", socks},
                        {"httpTimeoutSeconds", 30},
                        {"flushDelaySeconds", 0.05},
                        {"idleRepollCtlSeconds", 1.0},
                        {"idleRepollDataSeconds", 1.0},
                        {"traceEnabled", false}};
}

nlohmann::json share(const std::string& id, const std::string& protocol, std::uint16_t port) {
  return nlohmann::json{{"id", id},          {"name", id},          {"protocol", protocol},
                        {"listenHost", "127.0.0.1"}, {"listenPort", port}, {"username", "alice"},
                        {"password", "s3cret pass"}};
}

const nlohmann::json* share_status(const nlohmann::json& snapshot, const std::string& id) {
  for (const auto& status : snapshot["shareStatuses"]) {
    if (status["shareId"] == id) return &status;
  }
  return nullptr;
}

std::string share_tail(const nlohmann::json& snapshot, const std::string& id) {
  for (const auto& tail : snapshot["shareLogTails"]) {
    if (tail["shareId"] == id) return tail["tail"];
  }
  return {};
}

nlohmann::json start_socks_and_http_shares(StdioShell& shell, std::uint16_t socks_port, std::uint16_t http_port) {
  shell.ok("save_share", {{"share", share("socks-share", "socks", socks_port)}});
  shell.ok("save_share", {{"share", share("http-share", "http", http_port)}});
  shell.ok("start_share", {{"shareId", "socks-share"}});
  return shell.ok("start_share", {{"shareId", "http-share"}});
}

void expect_shares_serve_only_the_password(std::uint16_t socks_port, std::uint16_t http_port, const std::string& url,
                                           const std::string& body) {
  const std::string socks_url = "socks5h://alice:s3cret%20pass@127.0.0.1:" + std::to_string(socks_port);
  const std::string http_url = "http://alice:s3cret%20pass@127.0.0.1:" + std::to_string(http_port);
  EXPECT_EQ(curl({"-x", socks_url, url}).body, body);
  EXPECT_EQ(curl({"-x", http_url, url}).body, body);
  EXPECT_EQ(curl({"-x", http_url, "--proxytunnel", url}).body, body);
  EXPECT_NE(curl({"-x", "socks5h://alice:wrong@127.0.0.1:" + std::to_string(socks_port), url}).exit_code, 0);
  EXPECT_NE(curl({"-f", "-x", "http://alice:wrong@127.0.0.1:" + std::to_string(http_port), url}).exit_code, 0);
}

HttpOrigin::HttpOrigin(std::string body) : body_(std::move(body)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
    throw std::runtime_error("origin cannot listen");
  }
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpOrigin::~HttpOrigin() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void HttpOrigin::serve() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) break;
      ssize_t got = ::read(client, chunk, sizeof chunk);
      if (got <= 0) break;
      head.append(chunk, static_cast<std::size_t>(got));
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

CurlResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "--silent", "--show-error", "--max-time", "20", "--noproxy", ""};
  // --noproxy "" keeps curl from taking a proxy from the test's environment; -x overrides it.
  argv.insert(argv.end(), args.begin(), args.end());
  auto finished = test_support::run_to_end(argv);
  return CurlResult{finished.exit_code, finished.out};
}

bool port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

bool process_alive(pid_t pid) { return pid > 0 && test_support::process_alive(static_cast<std::uint32_t>(pid)); }

}  // namespace vardel::shell::testing
