// curl through the real vardel-gateway into real upstream proxies (microsocks
// for SOCKS5, tinyproxy for HTTP) and a local HTTP origin.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/gateway/support/harness.hpp"

namespace vardel::gateway::testing {
namespace {

// Runs curl as a child process against a gateway process that forwards to a real proxy, with an
// OriginServer at the far end. Each test builds its chain back to front (origin, proxy,
// CountingForwarder, gateway), because each part needs the port of the one behind it. Connection
// counts at the forwarder and the origin then show that wrong credentials are refused before
// anything goes upstream. A test is skipped when its proxy program is not installed.
const std::string body = "origin body: 0123456789 \xe2\x9c\x93\n";

struct CurlResult {
  int status;
  std::string out;
};

// curl gives up after 20 seconds, before the 30-second wait here ends, so a stalled transfer still
// yields curl's own exit status. A status of -1 means wait_exit returned none. The output is read
// before dir is destroyed.
CurlResult run_curl(const std::vector<std::string>& args) {
  TempDir dir;
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "-S", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process curl({argv, dir.path() / "out", dir.path() / "err"});
  const auto status = curl.wait_exit(30s);
  return {status.value_or(-1), read_file(dir.path() / "out")};
}

std::string origin_url(const OriginServer& origin, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(origin.port()) + std::string(path);
}

class Microsocks {
 public:
  Microsocks()
      : port_(free_port()),
        process_({{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)}, {}, {}}) {
    ready_ = wait_for_port(port_);
  }
  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  // Declared before process_, whose command line is built from this port during member
  // initialisation.
  std::uint16_t port_;
  Process process_;
  bool ready_ = false;
};

class Tinyproxy {
 public:
  explicit Tinyproxy(std::uint16_t origin_port) : port_(free_port()) {
    const auto config = dir_.path() / "tinyproxy.conf";
    write_file(config, "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 20\nTimeout 30\nConnectPort " +
                           std::to_string(origin_port) + "\n");
    // Started through a pointer because the configuration file has to be written before tinyproxy
    // runs.
    process_ = std::make_unique<Process>(
        Process::Options{{"/usr/bin/tinyproxy", "-d", "-c", config.string()}, {}, dir_.path() / "tinyproxy.log"});
    ready_ = wait_for_port(port_);
  }
  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

bool have(const char* program) { return std::filesystem::exists(program); }

TEST(RealClients, CurlSocks5HostnameThroughMicrosocks) {
  if (!have("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  OriginServer origin(body);
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  CountingForwarder upstream(microsocks.port());
  GatewayProcess gateway({.target_port = upstream.port()});
  ASSERT_TRUE(gateway.started());
  const auto proxy = [&](std::string_view credentials) {
    return std::string(credentials) + "@127.0.0.1:" + std::to_string(gateway.port());
  };

  // curl decodes %3A, so the password sent is "s3cret:pw"; the colon in it must not be taken for
  // the user/password separator.
  const auto ok = run_curl({"--socks5-hostname", proxy("alice:s3cret%3Apw"), origin_url(origin, "/socks")});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, body);
  EXPECT_EQ(upstream.connections(), 1);
  EXPECT_TRUE(wait_for_text(gateway.log_path(), "gateway connect ok peer=('127.0.0.1', "));
  EXPECT_NE(gateway.log().find("target=127.0.0.1:" + std::to_string(origin.port())), std::string::npos);

  // These are the password cut at its colon, the password with one letter in the other case, and
  // the right password under another user.
  for (const char* wrong : {"alice:s3cret", "alice:S3cret%3Apw", "bob:s3cret%3Apw"}) {
    SCOPED_TRACE(wrong);
    const auto refused = run_curl({"--socks5-hostname", proxy(wrong), origin_url(origin, "/denied")});
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
  }
  // Still 1 after three refusals: the gateway checks credentials before it dials upstream.
  EXPECT_EQ(upstream.connections(), 1);
  EXPECT_EQ(origin.connections(), 1);
}

TEST(RealClients, CurlHttpProxyThroughTinyproxy) {
  if (!have("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  OriginServer origin(body);
  Tinyproxy tinyproxy(origin.port());
  ASSERT_TRUE(tinyproxy.ready());
  CountingForwarder upstream(tinyproxy.port());
  GatewayProcess gateway({.protocol = "http", .target_port = upstream.port()});
  ASSERT_TRUE(gateway.started());
  const auto proxy = [&](std::string_view credentials) {
    return "http://" + std::string(credentials) + "@127.0.0.1:" + std::to_string(gateway.port());
  };

  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string logged;
  };
  // Without a tunnel curl sends the proxy a GET with the absolute URL; with --proxytunnel it sends
  // CONNECT with host and port, so the logged request line differs.
  const Case cases[] = {
      {"plain", {}, "request=GET http://127.0.0.1:" + std::to_string(origin.port()) + "/plain HTTP/1.1"},
      {"connect", {"--proxytunnel"}, "request=CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1"},
  };
  int expected_connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-x", proxy("alice:s3cret%3Apw")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(origin_url(origin, "/" + c.name));
    const auto ok = run_curl(args);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, body);
    // Each successful run adds one upstream connection: 1 after "plain", 2 after "connect".
    EXPECT_EQ(upstream.connections(), ++expected_connections);
    EXPECT_TRUE(wait_for_text(gateway.log_path(), c.logged)) << gateway.log();
  }

  for (const char* wrong : {"alice:s3cret", "eve:s3cret%3Apw"}) {
    SCOPED_TRACE(wrong);
    // -w prints the status code after the body, so an output of exactly "407" also shows that the
    // body was empty.
    const auto refused = run_curl({"-x", proxy(wrong), "-w", "%{http_code}", origin_url(origin, "/denied")});
    EXPECT_EQ(refused.out, "407");
    // A 407 to a plain request is an ordinary response for curl, but a refused CONNECT is a failed
    // transfer, so the exit status is checked here.
    const auto tunnel = run_curl({"-x", proxy(wrong), "--proxytunnel", origin_url(origin, "/denied")});
    EXPECT_NE(tunnel.status, 0);
  }
  const auto anonymous = run_curl({"-x", "http://127.0.0.1:" + std::to_string(gateway.port()), "-w",
                                   "%{http_code}", origin_url(origin, "/anonymous")});
  EXPECT_EQ(anonymous.out, "407");
  EXPECT_EQ(upstream.connections(), expected_connections);
  EXPECT_EQ(origin.connections(), expected_connections);
}

}  // namespace
}  // namespace vardel::gateway::testing
