// The cross-built vardel-gateway.exe under Wine, driven by curl from Linux.
// Takes VARDEL_GATEWAY_WINDOWS_EXE, or else the windows-cross preset's build in
// the source tree; skipped when neither exists.

#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(WindowsBuild, CurlThroughGatewayUnderWine) {
  const char* named = std::getenv("VARDEL_GATEWAY_WINDOWS_EXE");
  const std::string exe =
      named != nullptr
          ? std::string(named)
          : (std::filesystem::path(VARDEL_TEST_SOURCE_DIR) / "build/windows-cross/gateway/vardel-gateway.exe").string();
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "no cross-built vardel-gateway.exe at " << exe;
  if (!std::filesystem::exists("/usr/lib/wine/wine64")) GTEST_SKIP() << "wine64 is not installed";
  if (std::getenv("WINEPREFIX") == nullptr) {
    ::setenv("WINEPREFIX", (std::filesystem::path(VARDEL_TEST_BINARY_DIR) / "wineprefix-gateway").c_str(), 1);
  }
  ::setenv("WINEDEBUG", "-all", 1);

  const std::string body = "hello from the origin\n";
  OriginServer origin(body);
  // SOCKS5 upstream: answers 05 00, then connects the CONNECT target itself.
  TcpServer socks_upstream([](Fd& fd) {
    recv_exact(fd, 3);
    send_bytes(fd, bytes({5, 0}));
    const auto request = recv_exact(fd, 10);
    if (request.size() != 10) return;
    const std::uint16_t port = static_cast<std::uint16_t>((static_cast<unsigned char>(request[8]) << 8) |
                                                          static_cast<unsigned char>(request[9]));
    Fd target = connect_to(port);
    send_bytes(fd, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}));
    pump_both_ways(fd, target);
  });
  // HTTP upstream: forwards the plain request to the origin.
  CountingForwarder http_upstream(origin.port());

  struct Case {
    std::string protocol;
    std::uint16_t target;
    std::vector<std::string> curl_proxy;
  };
  TempDir dir;
  const Case cases[] = {
      {"socks", socks_upstream.port(), {"--socks5", "alice:pw@127.0.0.1:"}},
      {"http", http_upstream.port(), {"-x", "http://alice:pw@127.0.0.1:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    const auto port = free_port();
    const auto log = dir.path() / (c.protocol + ".log");
    const auto config = dir.path() / (c.protocol + ".json");
    write_file(config, "{\"log_path\": \"" + json_text(windows_path(log)) + "\", \"protocol\": \"" + c.protocol +
                           "\", \"listen_host\": \"127.0.0.1\", \"listen_port\": " + std::to_string(port) +
                           ", \"username\": \"alice\", \"password\": \"pw\", \"target_host\": \"127.0.0.1\", "
                           "\"target_port\": " + std::to_string(c.target) + "}");
    Process gateway({{"/usr/lib/wine/wine64", exe, "--config", windows_path(config)},
                     dir.path() / (c.protocol + ".out"), dir.path() / (c.protocol + ".err")});
    ASSERT_TRUE(wait_for_text(log, "gateway started", 120s)) << read_file(dir.path() / (c.protocol + ".err"));
    Process curl({{"/usr/bin/curl", "-s", "--max-time", "30", c.curl_proxy[0], c.curl_proxy[1] + std::to_string(port),
                   "http://127.0.0.1:" + std::to_string(origin.port()) + "/"},
                  dir.path() / "curl.out", {}});
    EXPECT_EQ(curl.wait_exit(40s), 0);
    EXPECT_EQ(read_file(dir.path() / "curl.out"), body);
    std::filesystem::remove(dir.path() / "curl.out");
  }
}

}  // namespace
}  // namespace vardel::gateway::testing
