// The whole path a user takes in the real window: a profile through the editor,
// connect with the stand-in helper, traffic through the SOCKS port, a share
// started and used with its credentials, its log, disconnect, quit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/shell_fixture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace vardel::e2e {
namespace {

using nlohmann::json;

using test_support::free_port;

// A web server on 127.0.0.1 that answers every request with one fixed body.
class OriginServer {
 public:
  // Tests compare curl's output with this text, so a match shows that the request really reached
  // this server.
  static constexpr const char* kBody = "vardel-e2e-origin";

  OriginServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, which lets the kernel choose a free one at bind;
    // getsockname below then reads back which it was.
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("origin server cannot listen");
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses the listening socket from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  ~OriginServer() {
    // The order matters: the flag ends the loop, join waits until serve() no longer uses the
    // socket, and only then is the socket closed. An idle server notices the flag within about 100
    // ms.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      // A plain accept would block with no client and never see stop_, so each wait is limited to
      // 100 ms. A timeout and an error both go back to the check of the flag.
      if (poll(&waiting, 1, 100) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[2048];
      // One thread serves all clients in turn. A client that connects and sends nothing holds it
      // for five seconds at most, which also bounds the join in the destructor.
      timeval wait{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      // The request is not parsed; whatever arrives first is answered. The length header counts
      // the body's 17 characters, and the connection closes after the one answer.
      if (recv(client, request, sizeof request, 0) > 0) {
        const std::string answer = std::string{"HTTP/1.1 200 OK\r\nContent-Length: "} +
                                   std::to_string(std::strlen(kBody)) + "\r\nConnection: close\r\n\r\n" + kBody;
        // Without MSG_NOSIGNAL, a client that has already gone could raise SIGPIPE and end the
        // whole test program.
        send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The time limit turns a tunnel that carries nothing into a failed exit code rather than a hanging
// test. Callers use socks5h, which leaves resolving host names to the proxy.
Finished curl_through(const std::string& proxy, const std::string& url) {
  return run_to_end({"curl", "-sS", "--max-time", "20", "--noproxy", "", "-x", proxy, url},
                    environment_with({{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                      {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}}));
}

// Ends sidecars that a failed run left behind: every process named in a pid
// file under the data root whose command line points into that root.
void end_leftover_sidecars(const std::filesystem::path& root) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
    if (entry.path().extension() != ".pid") continue;
    std::ifstream file(entry.path());
    long pid = 0;
    // Besides unreadable files, this turns away pids that mean something else to kill once
    // negated: -1 addresses every process the caller may signal, and 0 the caller's own group.
    if (!(file >> pid) || pid <= 1) continue;
    const std::string text = vardel::test_support::command_line_of(static_cast<std::uint32_t>(pid));
    // A pid file can outlive its process and the number can be given out again, so the command
    // line has to mention this test's root before anything is killed.
    if (text.find(root.string()) == std::string::npos) continue;
    kill(static_cast<pid_t>(-pid), SIGKILL);  // sidecars lead their own process group
    kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

class ShellFlowTest : public ShellWindowTest {
 protected:
  void TearDown() override {
    // Must come before the base class's TearDown, which removes the folder holding the pid files.
    // root_ is null if SetUp stopped before creating it.
    if (root_) end_leftover_sidecars(root_->path());
    ShellWindowTest::TearDown();
  }

  EnvironmentChanges extra_environment() const override {
    return {{"VARDEL_HELPER_BIN", VARDEL_DEV_HELPER}, {"VARDEL_GATEWAY_BIN", VARDEL_GATEWAY}};
  }
};

// One long scenario in which each step builds on the state left by the one before: the share needs
// the connection, and the connection needs the saved profile. ASSERT is used where the later steps
// would make no sense after a failure.
TEST_F(ShellFlowTest, ProfileConnectShareDisconnect) {
  OriginServer origin;
  const int socks_port = free_port();
  const int http_port = free_port();
  const int share_port = free_port();
  const auto& s = *session_;

  // A profile through the editor; the first one is selected.
  s.click(s.button("section[aria-label='Profiles']", "Add"));
  ASSERT_TRUE(s.wait_until("document.querySelector('#profile-name')"));
  s.send_keys(s.find("#profile-name"), "E2E relay");
  s.send_keys(s.find("#profile-url"), "https://broker.example.invalid/route");
  s.send_keys(s.find("#profile-token"), "e2e-token");
  s.retype(s.find("#profile-socks-port"), std::to_string(socks_port));
  s.retype(s.find("#profile-http-port"), std::to_string(http_port));
  screenshot("1-profile-editor");
  s.click(s.button("[role=dialog]", "Save profile"));
  // Waits for both the closed dialog and the new name, so the next click does not meet a dialog
  // that is still open. The "?." makes a missing element compare as undefined instead of throwing.
  ASSERT_TRUE(s.wait_until("!document.querySelector('[role=dialog]') && "
                           "document.querySelector('[data-testid=selected-profile-name]')?.textContent === 'E2E relay'"))
      << s.text("body");
  screenshot("2-profile-selected");

  // Connect with the stand-in helper.
  s.click(s.find("[data-testid=connect-button]"));
  ASSERT_TRUE(s.wait_until("document.querySelector('[data-testid=status-pill]')?.dataset.phase === 'connected'", 300))
      << s.text("[aria-label=Connection]") << s.text("[data-testid=log-text]");
  EXPECT_NE(s.text("[data-testid=status-pill]").find("Connected"), std::string::npos);
  EXPECT_NE(s.text("[data-testid=port-chip-socks]").find(std::to_string(socks_port)), std::string::npos);
  EXPECT_NE(s.text("[data-testid=port-chip-http]").find(std::to_string(http_port)), std::string::npos);
  screenshot("3-connected");

  // The status shown in the page is the program's own word; this request checks that traffic
  // really passes through the port.
  const auto direct = curl_through("socks5h://127.0.0.1:" + std::to_string(socks_port), origin.url());
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(direct.out, OriginServer::kBody);

  // A share on loopback, started and used with its own credentials.
  s.click(s.button("section[aria-label='Public proxies']", "Add"));
  ASSERT_TRUE(s.wait_until("document.querySelector('#share-name')"));
  s.send_keys(s.find("#share-name"), "E2E share");
  s.retype(s.find("#share-host"), "127.0.0.1");
  s.retype(s.find("#share-port"), std::to_string(share_port));
  s.click(s.button("[role=dialog]", "Save share"));
  ASSERT_TRUE(s.wait_until("!document.querySelector('[role=dialog]') && "
                           "document.querySelector('[data-testid=share-card]')"));
  s.click(s.button("[data-testid=share-card]", "Start"));
  ASSERT_TRUE(s.wait_until("document.querySelector('[data-testid=share-card]')?.dataset.state === 'active'", 300))
      << s.text("[data-testid=share-card]");
  screenshot("4-share-running");

  // The credentials were not typed into the dialog, so they are read back from the program. Index
  // 0 is the share just saved, as the data root started out empty.
  const auto snapshot = s.invoke("load_snapshot");
  ASSERT_TRUE(snapshot["ok"].get<bool>()) << snapshot.dump();
  const auto& share = snapshot["value"]["shares"][0];
  const auto user = share["username"].get<std::string>();
  const auto password = share["password"].get<std::string>();
  const auto shared = curl_through("socks5h://" + user + ":" + password + "@127.0.0.1:" + std::to_string(share_port),
                                   origin.url());
  EXPECT_EQ(shared.exit_code, 0) << shared.err;
  EXPECT_EQ(shared.out, OriginServer::kBody);
  // Same user, port and address as the request that just succeeded, so the password is the only
  // difference that can explain a failure.
  const auto refused = curl_through("socks5h://" + user + ":wrong@127.0.0.1:" + std::to_string(share_port),
                                    origin.url());
  EXPECT_NE(refused.exit_code, 0) << "a wrong password is refused";

  // The share's log in the output panel.
  s.click(s.button("[aria-label='Log source']", "E2E share"));
  ASSERT_TRUE(s.wait_until("(document.querySelector('[data-testid=log-text]')?.textContent || '')"
                           ".includes('gateway started')",
                           200))
      << s.text("[data-testid=log-text]");
  screenshot("5-share-log");

  // Disconnect, then quit by closing the window.
  s.click(s.find("[data-testid=connect-button]"));
  // The same button both connects and disconnects. The phase must have changed before the next
  // request, or curl could still find the port open.
  ASSERT_TRUE(
      s.wait_until("document.querySelector('[data-testid=status-pill]')?.dataset.phase === 'disconnected'", 300));
  const auto after = curl_through("socks5h://127.0.0.1:" + std::to_string(socks_port), origin.url());
  EXPECT_NE(after.exit_code, 0) << "the SOCKS port closed with the connection";
  screenshot("6-disconnected");

  // Looked up while the program is still running, since shell_pid() cannot find it after it has
  // ended. A result of 0 has to stop the test: wait_for_exit would find no such process and report
  // success.
  const pid_t program = shell_pid();
  ASSERT_NE(program, 0) << "desktop-shell not found";
  // This is WebDriver's Close Window command. It closes the window and sends the process no
  // signal, so the exit that follows is the program's own doing.
  driver_->call("DELETE", "/session/" + s.id() + "/window");
  EXPECT_TRUE(wait_for_exit(program)) << "closing the window ends the program";
}

// A helper that starts but never reports its ports keeps `connect` busy until
// the runtime gives up; calls made meanwhile must not wait behind it.
class SlowHelperTest : public ShellWindowTest {
 protected:
  EnvironmentChanges extra_environment() const override {
    const auto script = std::filesystem::path{VARDEL_TEST_BINARY_DIR} / "e2e-slow-helper.sh";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable. SetUp asks for these variables before it creates the driver, so the
    // file exists by the time the program starts.
    std::ofstream(script) << "#!/bin/sh\nsleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return {{"VARDEL_HELPER_BIN", script.string()}};
  }
  void TearDown() override {
    // As in ShellFlowTest, this comes while the pid files still exist; the helper here would
    // otherwise sleep on for up to a minute.
    if (root_) end_leftover_sidecars(root_->path());
    ShellWindowTest::TearDown();
  }
};

TEST_F(SlowHelperTest, CallsAreNotQueuedBehindASlowOne) {
  const json profile{
      {"id", "6f1c2b9e-4a7d-4c3e-9b1a-2d5e8f0a7c41"}, {"helperPeerId", ""}, {"name", "Slow"},
      {"brokerBaseUrl", "https://broker.example.invalid/route"}, {"clientToken", "t"}, {"targetAgentPeerLabel", ""},
      {"verifyTls", true}, {"http2Ctl", true}, {"http2Data", false}, {"httpPort", free_port()},
      {"socksPort", free_port()}, {"httpTimeoutSeconds", 30}, {"flushDelaySeconds", 0.01}, {"maxBatchBytes", 0},
      {"dataUploadMaxBatchBytes", 0}, {"dataUploadFlushDelaySeconds", 0}, {"idleRepollCtlSeconds", 0.05},
      {"idleRepollDataSeconds", 0.1}, {"traceEnabled", false}};
  // Saved through the bridge rather than the editor, since only the calls matter here. It gives
  // the connect call below a profile to work with.
  const auto saved = session_->invoke("save_profile", json{{"profile", profile}});
  ASSERT_TRUE(saved["ok"].get<bool>()) << saved.dump();

  // Settle order, not time: one queue would settle `connect` first.
  const auto order = session_->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const order = [];
    const note = (name) => () => order.push(name);
    const slow = window.vardelBridge.invoke('connect', {}).then(note('connect'), note('connect'));
    const quick = window.vardelBridge.invoke('no_such_command', {}).then(note('quick'), note('quick'));
    Promise.all([slow, quick]).then(() => done(order));
  )js");
  // Both outcomes of each call are recorded, so an unknown command and a connect that fails still
  // count as settled. With a single queue the result would be "connect" first and "quick" second.
  EXPECT_EQ(order, json::array({"quick", "connect"}));
}

}  // namespace
}  // namespace vardel::e2e
