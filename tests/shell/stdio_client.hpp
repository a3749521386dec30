#pragma once
// `desktop-shell --stdio` as a real child process, and the small real peers the
// end-to-end tests need: an HTTP origin, curl, free ports.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace vardel::shell::testing {

using Environment = std::map<std::string, std::string>;

// The program on pipes; each call sends one request and waits for its answer line.
class StdioShell {
 public:
  StdioShell(const std::string& program, const Environment& overrides);
  // The whole command line, for a program started through another (Wine); it must
  // include --stdio.
  StdioShell(const std::vector<std::string>& command, const Environment& overrides);
  StdioShell(const StdioShell&) = delete;
  StdioShell& operator=(const StdioShell&) = delete;
  ~StdioShell();

  // The whole answer object: {"id": N, "ok": SNAPSHOT} or {"id": N, "error": TEXT}.
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // The snapshot of a call that must succeed.
  nlohmann::json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // Pipelining: requests written without waiting for answers (each line a request with
  // its own id), and the answers read one by one in the order they come.
  void send(std::string_view lines);
  nlohmann::json next_answer();
  // Ends the program at once, as a crash or a power cut would.
  void kill_hard();
  // The process itself (its threads and memory maps are looked at by the tests).
  pid_t pid() const { return process_.pid(); }

 private:
  std::string read_line();

  test_support::Process process_;
  int next_id_ = 1;
};

// A profile for the stand-in helper on the two ports.
nlohmann::json profile(const std::string& id, const std::string& name, std::uint16_t http, std::uint16_t socks);
// A share on 127.0.0.1 for user alice with the password "s3cret pass".
nlohmann::json share(const std::string& id, const std::string& protocol, std::uint16_t port);
// The share's entry in the snapshot's shareStatuses; null when it has none.
const nlohmann::json* share_status(const nlohmann::json& snapshot, const std::string& id);
// The share's log tail in the snapshot; empty when it has none.
std::string share_tail(const nlohmann::json& snapshot, const std::string& id);

class StdioShell;
// Saves and starts the SOCKS share "socks-share" and the HTTP share "http-share" on the
// two ports; answers the snapshot after the second start.
nlohmann::json start_socks_and_http_shares(StdioShell& shell, std::uint16_t socks_port, std::uint16_t http_port);
// curl through the two shares with alice's password gets `body` from `url` (through the
// HTTP share also as a CONNECT tunnel); a wrong password is refused by both.
void expect_shares_serve_only_the_password(std::uint16_t socks_port, std::uint16_t http_port, const std::string& url,
                                           const std::string& body);

// Answers every request with 200 and a fixed body; counts the requests.
class HttpOrigin {
 public:
  explicit HttpOrigin(std::string body);
  ~HttpOrigin();
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page"; }

 private:
  void serve();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string body_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct CurlResult {
  int exit_code = -1;
  std::string body;
};
CurlResult curl(const std::vector<std::string>& args);

using vardel::test_support::free_port;
bool port_is_free(std::uint16_t port);
bool process_alive(pid_t pid);

// The process environment with the overrides applied, as KEY=VALUE texts.
std::vector<std::string> environment_with(const Environment& overrides);
// Runs a program to its end with the environment; its standard output, trimmed.
std::string run_output(const std::vector<std::string>& argv, const Environment& overrides, int* exit_code = nullptr);

}  // namespace vardel::shell::testing
