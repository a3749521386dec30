// Ordinary clients that nobody here wrote, each through a SOCKS share and an
// HTTP share of the real vardel-gateway in front of the stand-in helper: curl,
// ncat (which ends its sending side once its input is sent), git over git://
// through ncat, and Python's requests and httpx from the venv the test setup
// fills from PyPI. Python's requests sends Basic credentials in ISO-8859-1,
// httpx and curl in UTF-8.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/gateway/support/harness.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::gateway::testing {
namespace {

namespace fs = std::filesystem;
using vardel::test_support::environment_with;
using vardel::test_support::eventually;
using vardel::test_support::run_to_end;

// 28 bytes for 26 characters, since the check mark takes three bytes in UTF-8. Outputs are
// compared byte for byte, and the expected Content-Length comes from size(), so it counts bytes
// and not characters.
const std::string body = "origin body: 0123456789 \xe2\x9c\x93\n";

fs::path python_venv() { return fs::path(VARDEL_TEST_BINARY_DIR) / "tests/gateway/python-clients"; }
fs::path fetch_script() { return fs::path(VARDEL_TEST_SOURCE_DIR) / "tests/gateway/clients/fetch.py"; }

// The stand-in helper with its HTTP and SOCKS5 ports on loopback.
class Helper {
 public:
  // Port 0 lets the system pick free ports, so the real ones are known only once the helper has
  // written its state file. The constructor waits for that file and reads both ports from it. If
  // the file never appears, the ports stay 0 and ready() reports false, which the fixture turns
  // into a test failure.
  Helper() {
    const nlohmann::json config = {
        {"http_listen_port", 0},
        {"listen_host", "127.0.0.1"},
        {"listen_state_path", (dir_.path() / "state.json").string()},
        {"pid_file", (dir_.path() / "helper.pid").string()},
        {"socks_listen_port", 0},
    };
    write_file(dir_.path() / "helper.json", config.dump());
    process_ = std::make_unique<Process>(Process::Options{
        .argv = {VARDEL_TEST_BINARY_DIR "/tools/dev-helper/vardel-dev-helper", "--config",
                 (dir_.path() / "helper.json").string()},
        .stdout_path = dir_.path() / "helper.log",
        .stderr_path = dir_.path() / "helper.log"});
    if (!eventually([&] { return fs::exists(dir_.path() / "state.json"); })) return;
    const auto state = nlohmann::json::parse(read_file(dir_.path() / "state.json"));
    http_port_ = state.at("http_port").get<std::uint16_t>();
    socks_port_ = state.at("socks_port").get<std::uint16_t>();
  }
  bool ready() const { return http_port_ != 0 && socks_port_ != 0; }
  // Only "http" selects the HTTP port; any other protocol text gets the SOCKS port.
  std::uint16_t port_for(const std::string& protocol) const { return protocol == "http" ? http_port_ : socks_port_; }

 private:
  // Members are destroyed in reverse order, so process_ goes before the directory that holds its
  // configuration, state file and log. Keep the directory first.
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t http_port_ = 0;
  std::uint16_t socks_port_ = 0;
};

// A git daemon on loopback serving one small repository made here.
class GitDaemon {
 public:
  // Builds a work tree, commits it, clones it bare into served/repo.git and starts the daemon over
  // "served", so that url() ends in /repo.git. environment() reads dir_, which is declared first
  // and therefore already exists here.
  GitDaemon() : port_(free_port()) {
    const auto work = dir_.path() / "work";
    fs::create_directories(work);
    write_file(work / "README", "served over git://\n");
    // Sizes run from 5000 bytes for file-0 to 5039 for file-39; expect_clone() checks that last
    // length, so change both together.
    for (int i = 0; i < 40; ++i) write_file(work / ("file-" + std::to_string(i)), std::string(5000 + i, 'g'));
    // Takes its arguments by value because it puts "git -C work" in front of them before running.
    const auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"git", "-C", work.string()});
      return run_to_end(args, environment()).exit_code == 0;
    };
    // The && chain stops at the first step that fails and leaves made_ false. The commit names its
    // author with -c because environment() hides the user's and the system's git configuration,
    // where the name would otherwise come from.
    made_ = git({"init", "-q", "-b", "main"}) && git({"add", "."}) &&
            git({"-c", "user.name=Vardel Test", "-c", "user.email=test@vardel.invalid", "commit", "-q", "-m", "first"}) &&
            run_to_end({"git", "clone", "-q", "--bare", work.string(), (dir_.path() / "served/repo.git").string()},
                       environment())
                    .exit_code == 0;
    if (!made_) return;
    process_ = std::make_unique<Process>(Process::Options{
        .argv = {"git", "daemon", "--export-all", "--base-path=" + (dir_.path() / "served").string(),
                 "--listen=127.0.0.1", "--port=" + std::to_string(port_), "--informative-errors"},
        .stdout_path = dir_.path() / "daemon.log",
        .stderr_path = dir_.path() / "daemon.log",
        .environment = environment(),
        .own_process_group = true});  // it forks one child per client
    // made_ now takes a second meaning: the repository exists and the daemon's port answers. Until
    // this wait ends a clone could come too early and be refused.
    made_ = wait_for_port(port_);
  }
  bool ready() const { return made_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "git://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }
  // Git with no configuration but the test's own.
  std::vector<std::string> environment() const {
    // HOME points into the temporary directory and both configuration levels are shut off, so
    // settings of the machine can't change the result. With the prompt disabled git fails instead
    // of waiting for someone to type credentials.
    return environment_with({{"HOME", dir_.path().string()},
                             {"GIT_CONFIG_NOSYSTEM", "1"},
                             {"GIT_CONFIG_GLOBAL", "/dev/null"},
                             {"GIT_TERMINAL_PROMPT", "0"}});
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  bool made_ = false;
  // Declared after dir_, so it is destroyed first, while the repository and the log directory are
  // still there.
  std::unique_ptr<Process> process_;
};

// Holds the same pair twice: the raw form configures the gateway and feeds ncat's --proxy-auth,
// the percent-encoded form goes into proxy URLs. Both must stay in step, or a row with a right
// password is refused.
struct Credentials {
  std::string username;
  std::string password;
  std::string username_in_url;  // percent-encoded
  std::string password_in_url;
};

// The colon in the password shows that user and password are split at the first colon only. Inside
// a URL it is written %3A.
const Credentials ascii{"alice", "s3cret:pw", "alice", "s3cret%3Apw"};
// Raw UTF-8 bytes and their URL form: \xc3\xbc becomes %C3%BC. Non-ASCII letters are where clients
// differ in the bytes they send.
const Credentials umlauts{"j\xc3\xbcrgen", "p\xc3\xa4ssw\xc3\xb6rd", "j%C3%BCrgen", "p%C3%A4ssw%C3%B6rd"};

enum class Client { curl, ncat, git, requests, httpx };

struct ClientCase {
  const char* label;
  Client client;
  std::string protocol;  // of the share
  Credentials credentials;
  bool wrong_password = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in place of a
// dump of the struct's bytes.
void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.label; }

struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

class ShareClients : public ::testing::TestWithParam<ClientCase> {
 protected:
  // The helper must be up first, because the gateway is configured with its port. gateway_ is
  // optional so that it can be built here, from the test parameter and after the helper check. A
  // failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(helper_.ready());
    const auto& c = GetParam();
    gateway_.emplace(GatewayProcess::Config{.protocol = c.protocol,
                                            .username = c.credentials.username,
                                            .password = c.credentials.password,
                                            .target_port = helper_.port_for(c.protocol)});
    ASSERT_TRUE(gateway_->started()) << gateway_->log();
  }

  // The wrong password is plain ASCII letters, so it reads the same with and without
  // percent-encoding.
  std::string presented_password() const {
    return GetParam().wrong_password ? "wrong" : GetParam().credentials.password_in_url;
  }
  std::string proxy_url(const std::string& scheme) const {
    return scheme + "://" + GetParam().credentials.username_in_url + ":" + presented_password() + "@127.0.0.1:" +
           std::to_string(gateway_->port());
  }
  std::string gateway_address() const { return "127.0.0.1:" + std::to_string(gateway_->port()); }
  std::string ncat_proxy_type() const { return GetParam().protocol == "http" ? "http" : "socks5"; }
  // ncat takes user and password as one raw text, not as a URL part, so the unencoded fields are
  // used: "alice:s3cret:pw".
  std::string ncat_proxy_auth() const {
    const auto& c = GetParam();
    return c.credentials.username + ":" + (c.wrong_password ? std::string("wrong") : c.credentials.password);
  }

  // The 90 seconds lie well above curl's own limit of 30, so a stuck curl ends by itself and
  // reports its error before this limit applies.
  Outcome run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::optional<std::vector<std::string>>& environment = std::nullopt) {
    const auto finished = run_to_end(argv, environment, input, 90s);
    return {finished.exit_code, finished.out, finished.err};
  }

  // One fetch from an HTTP origin through the share; what the client printed.
  Outcome fetch(std::uint16_t origin_port) {
    const auto& c = GetParam();
    const std::string url = "http://127.0.0.1:" + std::to_string(origin_port) + "/through-the-share";
    switch (c.client) {
      case Client::curl:
        return run({"curl", "-s", "-S", "--max-time", "30", "--proxy",
                    proxy_url(c.protocol == "http" ? "http" : "socks5h"), url});
      case Client::ncat:
        // One request, then the end of the input: ncat ends its sending side and
        // waits for the reply.
        return run({"ncat", "--proxy", gateway_address(), "--proxy-type", ncat_proxy_type(), "--proxy-auth",
                    ncat_proxy_auth(), "127.0.0.1", std::to_string(origin_port)},
                   "GET / HTTP/1.0\r\n\r\n");
      // Takes requests and httpx. Git doesn't get here, since the test body sends it to
      // expect_clone(). The two need different SOCKS schemes, socks5h and socks5; the origin is a
      // literal address, so no name lookup depends on that choice.
      default:
        return run({(python_venv() / "bin/python").string(), fetch_script().string(),
                    c.client == Client::requests ? "requests" : "httpx",
                    proxy_url(c.protocol == "http" ? "http" : c.client == Client::requests ? "socks5h" : "socks5"), url});
    }
  }

  // What each client prints for the same answer: ncat passes on the raw response with its headers,
  // the Python script puts a status line before the body, and curl prints the body alone.
  std::string expected_output() const {
    switch (GetParam().client) {
      case Client::ncat:
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
      case Client::requests:
      case Client::httpx:
        return "status 200\n" + body;
      default:
        return body;
    }
  }

  void expect_fetch() {
    OriginServer origin(body);
    const auto outcome = fetch(origin.port());
    if (GetParam().wrong_password) {
      EXPECT_NE(outcome.exit_code, 0) << outcome.out << outcome.err;
      // A refused client may still print something, such as an error, so the check is that the
      // origin's body is absent and not that the output is empty.
      EXPECT_EQ(outcome.out.find(body), std::string::npos) << outcome.out;
      // The refusal has to come before any connection to the origin; a count of 1 would mean that
      // traffic passed without valid credentials.
      EXPECT_EQ(origin.connections(), 0);
      // The gateway is a separate process and may write its log line after the client has exited,
      // hence the wait.
      EXPECT_TRUE(wait_for_text(gateway_->log_path(), "auth failed")) << gateway_->log();
      return;
    }
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err << gateway_->log();
    EXPECT_EQ(outcome.out, expected_output()) << outcome.err;
    EXPECT_EQ(origin.connections(), 1);
  }

  // git clone git://... with ncat through the share as git's proxy command.
  void expect_clone() {
    GitDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    TempDir dir;
    // Git runs this for every git:// address, with the host and the port.
    const auto proxy_command = dir.path() / "through-share";
    // exec puts ncat in the shell's place, so it talks to git directly over the script's input and
    // output. The single quotes keep the shell from interpreting the credentials, which holds only
    // for credentials without a single quote in them.
    write_file(proxy_command, "#!/bin/sh\nexec ncat --proxy " + gateway_address() + " --proxy-type " +
                                  ncat_proxy_type() + " --proxy-auth '" + ncat_proxy_auth() + "' \"$1\" \"$2\"\n");
    // Git executes the file as a program, so it needs the execute bit, which a newly written file
    // normally lacks.
    fs::permissions(proxy_command, fs::perms::owner_all);
    auto environment = daemon.environment();
    environment.push_back("GIT_PROXY_COMMAND=" + proxy_command.string());
    const auto clone = dir.path() / "clone";
    const auto outcome = run({"git", "clone", "-q", daemon.url(), clone.string()}, {}, environment);
    if (GetParam().wrong_password) {
      EXPECT_NE(outcome.exit_code, 0);
      EXPECT_FALSE(fs::exists(clone / "README"));
      EXPECT_TRUE(wait_for_text(gateway_->log_path(), "auth failed")) << gateway_->log();
      return;
    }
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err << gateway_->log();
    EXPECT_EQ(read_file(clone / "README"), "served over git://\n");
    EXPECT_EQ(read_file(clone / "file-39"), std::string(5039, 'g'));
    // The two files read above are only a sample; fsck checks the objects of the whole clone. It
    // runs locally, so its environment leaves out the proxy command.
    const auto fsck = run({"git", "-C", clone.string(), "fsck", "--full"}, {}, daemon.environment());
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
  }

  // Declared before gateway_, so the gateway is torn down first and the helper it forwards to
  // outlives it.
  Helper helper_;
  std::optional<GatewayProcess> gateway_;
};

TEST_P(ShareClients, GetTheWholeAnswer) {
  if (GetParam().client == Client::git) {
    expect_clone();
  } else {
    expect_fetch();
  }
}

// A trailing true sets wrong_password; the other rows rely on its default of false. The ncat and
// git rows use the ASCII pair only, while curl, requests and httpx also run with umlauts over both
// protocols.
INSTANTIATE_TEST_SUITE_P(
    Table, ShareClients,
    ::testing::Values(
        ClientCase{"curl socks", Client::curl, "socks", ascii}, ClientCase{"curl http", Client::curl, "http", ascii},
        ClientCase{"curl socks umlauts", Client::curl, "socks", umlauts},
        ClientCase{"curl http umlauts", Client::curl, "http", umlauts},
        ClientCase{"ncat socks", Client::ncat, "socks", ascii}, ClientCase{"ncat http", Client::ncat, "http", ascii},
        ClientCase{"ncat socks wrong password", Client::ncat, "socks", ascii, true},
        ClientCase{"ncat http wrong password", Client::ncat, "http", ascii, true},
        ClientCase{"git socks", Client::git, "socks", ascii}, ClientCase{"git http", Client::git, "http", ascii},
        ClientCase{"git socks wrong password", Client::git, "socks", ascii, true},
        ClientCase{"requests socks", Client::requests, "socks", ascii},
        ClientCase{"requests http", Client::requests, "http", ascii},
        ClientCase{"requests socks umlauts", Client::requests, "socks", umlauts},
        ClientCase{"requests http umlauts", Client::requests, "http", umlauts},
        ClientCase{"requests http wrong password", Client::requests, "http", umlauts, true},
        ClientCase{"httpx socks", Client::httpx, "socks", ascii}, ClientCase{"httpx http", Client::httpx, "http", ascii},
        ClientCase{"httpx socks umlauts", Client::httpx, "socks", umlauts},
        ClientCase{"httpx http umlauts", Client::httpx, "http", umlauts},
        ClientCase{"httpx socks wrong password", Client::httpx, "socks", umlauts, true}),
    vardel::test_support::CaseLabel());

}  // namespace
}  // namespace vardel::gateway::testing
