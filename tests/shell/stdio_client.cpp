#include "tests/shell/stdio_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vardel::shell::testing {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid;
  int stdin_fd;   // -1 when not piped
  int stdout_fd;
};

Spawned spawn(std::vector<std::string> argv, const Environment& overrides, bool pipe_stdin) {
  int out[2];
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto env = environment_with(overrides);
  auto envp = pointers(env);
  auto argp = pointers(argv);
  pid_t pid = -1;
  int failed = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (pipe_stdin) ::close(in[0]);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  return {pid, in[1], out[0]};
}

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return text;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> environment_with(const Environment& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string item(*entry);
    if (!overrides.contains(item.substr(0, item.find('=')))) env.push_back(item);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::string run_output(const std::vector<std::string>& argv, const Environment& overrides, int* exit_code) {
  Spawned child = spawn(argv, overrides, false);
  std::string out = read_all(child.stdout_fd);
  ::close(child.stdout_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return trimmed(out);
}

StdioShell::StdioShell(const std::string& program, const Environment& overrides)
    : StdioShell(std::vector<std::string>{program, "--stdio"}, overrides) {}

StdioShell::StdioShell(const std::vector<std::string>& argv, const Environment& overrides) {
  Spawned child = spawn(argv, overrides, true);
  pid_ = child.pid;
  to_child_ = child.stdin_fd;
  from_child_ = child.stdout_fd;
}

StdioShell::~StdioShell() {
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0) {
    // Closing the input ends it once the jobs in flight have answered.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
}

void StdioShell::kill_hard() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string StdioShell::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no answer within 60 s");
    pollfd ready{from_child_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t got = ::read(from_child_, chunk, sizeof chunk);
    if (got <= 0) throw std::runtime_error("desktop-shell closed its output");
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

nlohmann::json StdioShell::call(const std::string& command, const nlohmann::json& args) {
  const int id = next_id_++;
  std::string line = nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot write the request");
  }
  nlohmann::json answer = nlohmann::json::parse(read_line());
  if (answer["id"] != id) throw std::runtime_error("answer for another request: " + answer.dump());
  return answer;
}

nlohmann::json StdioShell::ok(const std::string& command, const nlohmann::json& args) {
  nlohmann::json answer = call(command, args);
  if (!answer.contains("ok")) throw std::runtime_error(command + " failed: " + answer["error"].dump());
  return answer["ok"];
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
  CurlResult result;
  Spawned child = spawn(argv, {}, false);
  result.body = read_all(child.stdout_fd);
  ::close(child.stdout_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return false;
  // A zombie has ended; only its parent has not collected it yet.
  std::string stat = run_output({"ps", "-o", "stat=", "-p", std::to_string(pid)}, {});
  return !stat.empty() && stat[0] != 'Z';
}

}  // namespace vardel::shell::testing
