#pragma once
// `desktop-shell --serve` as a real child process, and curl as its client.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/shell/stdio_client.hpp"
#include "tests/support/process.hpp"

namespace vardel::shell::testing {

// One HTTP exchange as curl saw it.
struct HttpAnswer {
  int status = 0;  // 0 when curl got no answer
  std::string head;  // the status line and headers
  std::string body;
};

// What a traded secret gives: the cookie that carries the page's files
// ("vardel_session_PORT=..."), and the commands' key.
struct PageAccess {
  std::string cookie;
  std::string key;
};

// The key a landing page hands over, or nothing.
std::optional<std::string> key_in(const std::string& landing_page);
// The one-time secret a launch file posts, or nothing.
std::optional<std::string> posted_secret_in(const std::string& launch_page);

class ServedShell {
 public:
  // Starts the program with these arguments after --serve and waits for its line
  // "Vardel page: ADDRESS" (throws when it does not come). A soft limit on open files,
  // when given, is what the program inherits (its hard limit stays this process's).
  ServedShell(const Environment& overrides, const std::vector<std::string>& arguments = {},
              std::optional<unsigned> open_files_soft_limit = std::nullopt);
  // The whole command line, for a program started through another (Wine); it must
  // include --serve.
  ServedShell(const std::vector<std::string>& command, const Environment& overrides);
  ServedShell(const ServedShell&) = delete;
  ServedShell& operator=(const ServedShell&) = delete;

  const std::string& address() const { return address_; }
  const std::string& secret() const { return secret_; }
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return process_.pid(); }
  test_support::Process& process() { return process_; }

  // Trades the printed address's secret for the cookie and the key.
  PageAccess trade_secret();
  // Posts a launch file's secret as its launch page does.
  HttpAnswer post_secret(const std::string& secret);

  // curl with these arguments, the URL being this server's origin + `path`.
  HttpAnswer request(const std::vector<std::string>& arguments, const std::string& path);
  // A command call as the page makes it; the bridge's answer object.
  nlohmann::json call(const PageAccess& access, const std::string& command,
                      const nlohmann::json& args = nlohmann::json::object());
  // One request's bytes as they are, on a connection of its own; the answer's status
  // line.
  std::string raw_request(const std::string& bytes);

 private:
  void read_address();

  test_support::Process process_;
  std::string address_;
  std::string secret_;
  std::uint16_t port_ = 0;
};

// The descriptors a process has open.
std::size_t open_descriptors(pid_t pid);

// The pids whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);

// Every file under the folder with its bytes, as one comparable text.
std::string tree_contents(const std::filesystem::path& folder);

}  // namespace vardel::shell::testing
