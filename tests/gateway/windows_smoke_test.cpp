// The cross-built vardel-gateway.exe under Wine, driven by curl from Linux.
// Takes VARDEL_GATEWAY_WINDOWS_EXE, or else the windows-cross preset's build in
// the source tree; skipped when neither exists.

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/socket.h>

#include "tests/gateway/support/harness.hpp"

namespace vardel::gateway::testing {
namespace {

std::string windows_path(const std::filesystem::path& path) {
  std::string text = "Z:" + path.string();
  for (auto& c : text) c = c == '/' ? '\\' : c;
  return text;
}

std::string json_text(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

std::string built_windows_gateway() {
  const char* named = std::getenv("VARDEL_GATEWAY_WINDOWS_EXE");
  return named != nullptr
             ? std::string(named)
             : (std::filesystem::path(VARDEL_TEST_SOURCE_DIR) / "build/windows-cross/gateway/vardel-gateway.exe").string();
}

// The Windows program under Wine in front of a SOCKS5 and an HTTP upstream, with
// curl from Linux as the share's client.
class WindowsBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(exe_)) GTEST_SKIP() << "no cross-built vardel-gateway.exe at " << exe_;
    if (!std::filesystem::exists("/usr/lib/wine/wine64")) GTEST_SKIP() << "wine64 is not installed";
    if (std::getenv("WINEPREFIX") == nullptr) {
      ::setenv("WINEPREFIX", (std::filesystem::path(VARDEL_TEST_BINARY_DIR) / "wineprefix-gateway").c_str(), 1);
    }
    ::setenv("WINEDEBUG", "-all", 1);
  }

  struct Protocol {
    std::string name;
    std::uint16_t target;
    std::vector<std::string> curl_proxy;
  };
  std::vector<Protocol> protocols() const {
    return {{"socks", socks_upstream_.port(), {"--socks5", "alice:pw@127.0.0.1:"}},
            {"http", http_upstream_.port(), {"-x", "http://alice:pw@127.0.0.1:"}}};
  }

  // Writes the configuration into `folder`, runs the gateway under Wine with a
  // UTF-8 locale (Wine turns the Linux command line into UTF-16 by the locale),
  // fetches the origin through it with curl, and answers the log's text.
  // The gateway under Wine, once its started line is in its log.
  struct Started {
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
    std::filesystem::path log;
  };
  std::optional<Started> start_gateway(const std::filesystem::path& folder, const std::string& protocol,
                                       std::uint16_t target) {
    Started started{nullptr, free_port(), folder / (protocol + ".log")};
    const auto config = folder / (protocol + ".json");
    write_file(config, "{\"log_path\": \"" + json_text(windows_path(started.log)) + "\", \"protocol\": \"" +
                           protocol + "\", \"listen_host\": \"127.0.0.1\", \"listen_port\": " +
                           std::to_string(started.port) +
                           ", \"username\": \"alice\", \"password\": \"pw\", \"target_host\": \"127.0.0.1\", "
                           "\"target_port\": " + std::to_string(target) + "}");
    started.process = std::make_unique<Process>(Process::Options{
        .argv = {"/usr/lib/wine/wine64", exe_, "--config", windows_path(config)},
        .stdout_path = dir_.path() / (protocol + ".out"),
        .stderr_path = dir_.path() / (protocol + ".err"),
        .environment = vardel::test_support::environment_with({{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}})});
    // Wine's first start in a prefix is slow; a gateway that exits fails at once.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!wait_for_text(started.log, "gateway started", 200ms) && started.process->running() &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (!wait_for_text(started.log, "gateway started", 0ms)) {
      ADD_FAILURE() << "no started line in " << started.log << "; standard error: "
                    << read_file(dir_.path() / (protocol + ".err"));
      return std::nullopt;
    }
    return started;
  }

  std::string serve_once(const std::filesystem::path& folder, const Protocol& protocol) {
    const auto started = start_gateway(folder, protocol.name, protocol.target);
    if (!started) return "";
    const auto port = started->port;
    const auto& log = started->log;
    const auto fetched = dir_.path() / "curl.out";
    Process curl({{"/usr/bin/curl", "-s", "--max-time", "30", protocol.curl_proxy[0],
                   protocol.curl_proxy[1] + std::to_string(port),
                   "http://127.0.0.1:" + std::to_string(origin_.port()) + "/"},
                  fetched, {}});
    EXPECT_EQ(curl.wait_exit(40s), 0);
    EXPECT_EQ(read_file(fetched), body_);
    std::filesystem::remove(fetched);
    const bool logged = wait_for_text(log, protocol.name == "http" ? "gateway http ok" : "gateway connect ok");
    EXPECT_TRUE(logged) << read_file(log);
    return read_file(log);
  }

  const std::string exe_ = built_windows_gateway();
  const std::string body_ = "hello from the origin\n";
  TempDir dir_;
  OriginServer origin_{body_};
  // SOCKS5 upstream: answers 05 00, then connects the CONNECT target itself.
  TcpServer socks_upstream_{[](Fd& fd) {
    recv_exact(fd, 3);
    send_bytes(fd, bytes({5, 0}));
    const auto request = recv_exact(fd, 10);
    if (request.size() != 10) return;
    const std::uint16_t port = static_cast<std::uint16_t>((static_cast<unsigned char>(request[8]) << 8) |
                                                          static_cast<unsigned char>(request[9]));
    Fd target = connect_to(port);
    send_bytes(fd, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}));
    pump_both_ways(fd, target);
  }};
  // HTTP upstream: forwards the plain request to the origin.
  CountingForwarder http_upstream_{origin_.port()};
};

TEST_F(WindowsBuild, CurlThroughGatewayUnderWine) {
  for (const auto& protocol : protocols()) {
    SCOPED_TRACE(protocol.name);
    serve_once(dir_.path(), protocol);
  }
}

// A client that ends its sending side after its request, in front of upstreams
// that answer only once they have seen that end.
TEST_F(WindowsBuild, ClientThatEndsItsSideGetsTheWholeAnswerUnderWine) {
  const std::string answer(300000, 'w');
  const auto answer_after_end = [&](Fd& fd) {
    recv_until_close(fd);
    send_bytes(fd, answer);
  };
  TcpServer socks_upstream([&](Fd& fd) {
    recv_exact(fd, 3);
    send_bytes(fd, bytes({5, 0}));
    recv_exact(fd, 10);
    send_bytes(fd, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}));
    answer_after_end(fd);
  });
  TcpServer http_upstream([&](Fd& fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto part = recv_exact(fd, 1);
      if (part.empty()) return;
      head += part;
    }
    answer_after_end(fd);
  });
  struct Case {
    std::string protocol;
    std::uint16_t target;
    std::string request;
    std::size_t reply_size;  // what the gateway answers before the relay
  };
  const Case cases[] = {
      {"socks", socks_upstream.port(),
       bytes({5, 1, 2}) + bytes({1, 5}) + "alice" + bytes({2}) + "pw" + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), 14},
      {"http", http_upstream.port(),
       "GET http://origin.test/ HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6cHc=\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    const auto started = start_gateway(dir_.path(), c.protocol, c.target);
    ASSERT_TRUE(started);
    Fd client = connect_to(started->port);
    send_bytes(client, c.request);
    if (c.reply_size > 0) ASSERT_EQ(recv_exact(client, c.reply_size).size(), c.reply_size);
    ::shutdown(client.get(), SHUT_WR);
    bool closed = false;
    const auto received = recv_until_close(client, &closed);
    EXPECT_EQ(received.size(), answer.size());
    EXPECT_TRUE(received == answer);
    EXPECT_TRUE(closed);
  }
}

// The pid file names the serving gateway by its Windows process id; a start that fails
// (its port taken) takes its own away again.
TEST_F(WindowsBuild, WritesItsPidFileWhileServingAndAFailedStartTakesItsOwnAway) {
  const auto port = free_port();
  auto config_for = [&](const std::string& name) {
    const auto config = dir_.path() / (name + ".json");
    write_file(config, "{\"log_path\": \"" + json_text(windows_path(dir_.path() / (name + ".log"))) +
                           "\", \"listen_host\": \"127.0.0.1\", \"listen_port\": " + std::to_string(port) +
                           ", \"username\": \"alice\", \"password\": \"pw\", \"target_host\": \"127.0.0.1\", "
                           "\"target_port\": 9, \"pid_file\": \"" +
                           json_text(windows_path(dir_.path() / (name + ".pid"))) + "\"}");
    return Process::Options{.argv = {"/usr/lib/wine/wine64", exe_, "--config", windows_path(config)},
                            .stdout_path = dir_.path() / (name + ".out"),
                            .stderr_path = dir_.path() / (name + ".err")};
  };
  Process serving(config_for("serving"));
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!wait_for_text(dir_.path() / "serving.log", "gateway started", 200ms) && serving.running() &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(wait_for_text(dir_.path() / "serving.log", "gateway started", 0ms))
      << read_file(dir_.path() / "serving.err");
  const std::string pid = read_file(dir_.path() / "serving.pid");
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;

  Process refused(config_for("refused"));
  EXPECT_EQ(refused.wait_exit(120s), 1) << read_file(dir_.path() / "refused.err");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "refused.pid"));
  EXPECT_EQ(read_file(dir_.path() / "serving.pid"), pid);
}

TEST_F(WindowsBuild, ConfigurationAndLogInAFolderNamedBeyondAscii) {
  // Like a profile folder "C:\Users\José": Latin, Cyrillic and CJK letters, none
  // of them in one ANSI code page together.
  const auto folder = dir_.path() / "Jos\xC3\xA9 \xD0\x96\xD0\xB0\xD0\xBD\xD0\xBD\xD0\xB0 \xE6\x9D\xB1\xE4\xBA\xAC";
  std::filesystem::create_directories(folder);
  for (const auto& protocol : protocols()) {
    SCOPED_TRACE(protocol.name);
    const auto log = serve_once(folder, protocol);
    EXPECT_NE(log.find(" INFO gateway started protocol=" + protocol.name + " listen=127.0.0.1:"), std::string::npos)
        << log;
  }
  // Nothing was written anywhere but into that folder.
  std::vector<std::string> elsewhere;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const auto name = entry.path().filename().string();
    if (entry.path() != folder && !name.ends_with(".out") && !name.ends_with(".err")) elsewhere.push_back(name);
  }
  EXPECT_TRUE(elsewhere.empty()) << elsewhere.front();
}

}  // namespace
}  // namespace vardel::gateway::testing
