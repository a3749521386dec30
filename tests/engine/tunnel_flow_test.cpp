// Tunnel mode with the real engine, as root, in network namespaces of the test's own:
// desktop-shell --stdio, the stand-in helper carrying its connections through the
// broker, and each pinned sing-box release. curl in the client namespace reaches the
// far origin by address with no proxy settings; the origin sees the broker's address,
// so the traffic went TUN -> engine -> helper's SOCKS port -> broker. Disconnecting
// leaves the namespace's routing as it was. Without the broker's exclusion the same
// flow cannot work.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <stdexcept>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/network_v4.hpp>

#include "runtime/tunnel/tunnel.hpp"
#include "runtime/tunnel/linux/tunnel_routing.hpp"
#include "tests/engine/far_hosts.hpp"
#include "tests/engine/pinned_engines.hpp"
#include "tests/engine/test_network.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::engine_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::StdioShell;
using test_support::read_file;

const std::string kInterface(runtime::kTunnelAdapterName);
const std::string kOriginUrl = std::string("http://") + kOriginAddress + "/";
const std::string kBrokerName = "broker.vardel.test";

struct Fetch {
  int exit_code = -1;
  std::string body;
  std::string error;
};

// Open descriptors of a process; -1 when they cannot be counted.
long open_files(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// The resident memory of a process in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nVmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 8));
}

std::string questions_text(const std::vector<FarHosts::DnsQuestion>& questions) {
  std::string text;
  for (const auto& question : questions) text += question.name + " from " + question.asker + "\n";
  return text;
}

class TunnelFlow : public testing::TestWithParam<PinnedEngine> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and the TUN interface take root (as in CI)";
    if (GetParam().program.empty()) GTEST_SKIP() << GetParam().unavailable_reason;
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "this machine has no TUN device";
    network_ = std::make_unique<TestNetwork>();
    hosts_ = std::make_unique<FarHosts>(network_->far());
    engine_ = GetParam().program;
  }

  void TearDown() override {
    shell_.reset();
    if (network_) network_->end_processes();
    hosts_.reset();
    network_.reset();
  }

  fs::path data_root() const { return root_.path() / "data" / "app.vardel.desktop"; }
  fs::path logs_dir() const { return data_root() / "vardel-logs"; }

  shell::testing::Environment shell_environment() const {
    return {{"XDG_CONFIG_HOME", (root_.path() / "config").string()},
            {"XDG_DATA_HOME", (root_.path() / "data").string()},
            {"GSETTINGS_BACKEND", "memory"},
            {"VARDEL_PORTABLE", "0"},
            {"VARDEL_DEV_HELPER_VIA_BROKER", "1"}};
  }

  // As root: the helper and the engine named by their variables.
  std::vector<std::string> root_command() const {
    return network_->in_client({"env", "VARDEL_HELPER_BIN=" + std::string(DEV_HELPER_PROGRAM),
                                "VARDEL_TUNNEL_BIN=" + engine_.string(), DESKTOP_SHELL_PROGRAM, "--stdio"});
  }

  // As a user who is not root, with the programs in a folder of their own as installed
  // (desktop-shell finds "vardel-helper" and "vardel-tunnel" beside itself), and the
  // engine's file holding CAP_NET_ADMIN and CAP_NET_RAW. A private mount namespace
  // offers that user a /dev/net/tun it may open, as a desktop's udev rules do.
  std::vector<std::string> engine_file_capabilities_command() {
    const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
    const fs::path apps = root_.path() / "apps";
    fs::create_directories(apps);
    fs::create_directories(root_.path() / "dev");
    fs::copy_file(DESKTOP_SHELL_PROGRAM, apps / "desktop-shell");
    fs::copy_file(DEV_HELPER_PROGRAM, apps / "vardel-helper");
    fs::copy_file(engine_, apps / "vardel-tunnel");
    run_checked({"setcap", "cap_net_admin,cap_net_raw+ep", (apps / "vardel-tunnel").string()});
    for (const char* folder : {"config", "data"}) {
      fs::create_directories(root_.path() / folder);
      ::chown((root_.path() / folder).c_str(), uid, uid);
    }
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const std::string script =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 vardel-test-dev \"$1\"\n"
        "mknod -m 0666 \"$1/tun\" c 10 200\n"
        "mount --bind \"$1/tun\" /dev/net/tun\n"
        "shift\n"
        "exec \"$@\"\n";
    return network_->in_client({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                                (root_.path() / "dev").string(), "setpriv", "--reuid=" + std::to_string(uid),
                                "--regid=" + std::to_string(uid), "--clear-groups", "--", "env", "-u",
                                "VARDEL_HELPER_BIN", "-u", "VARDEL_TUNNEL_BIN", "HOME=" + root_.path().string(),
                                (apps / "desktop-shell").string(), "--stdio"});
  }

  void start_shell() {
    shell_ = std::make_unique<StdioShell>(engine_file_capabilities_ ? engine_file_capabilities_command()
                                                                    : root_command(),
                                          shell_environment());
    json profile = shell::testing::profile("lab", "Lab", 18080, 11080);
    profile["brokerBaseUrl"] = "http://" + broker_host_ + ":" + std::to_string(kBrokerPort) + "/relay";
    shell_->ok("save_profile", {{"profile", profile}});
    shell_->ok("set_connection_mode", {{"mode", "tunnel"}});
  }

  // Without the tunnel the origin sees the client's own address.
  void expect_traffic_goes_direct() {
    Fetch again = fetch(kOriginUrl);
    EXPECT_EQ(again.exit_code, 0) << again.error;
    EXPECT_EQ(again.body, FarHosts::body_for(kClientAddress));
  }

  // curl in the client namespace, with no proxy settings.
  Fetch fetch(const std::string& url, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"env", "-u", "http_proxy", "-u", "HTTP_PROXY", "-u", "all_proxy", "-u",
                                  "ALL_PROXY", "curl", "--silent", "--show-error", "--max-time", "10",
                                  "--noproxy", "*"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    auto done = test_support::run_to_end(network_->in_client(argv), std::nullopt, {}, std::chrono::seconds(30));
    return Fetch{done.exit_code, done.out, done.err};
  }

  // Connects. Nothing is waited for after the answer: once connect answers, the
  // tunnel carries traffic.
  json connect() {
    json answer = shell_->call("connect");
    EXPECT_TRUE(answer.contains("ok")) << answer.dump() << "\n" << read_file(logs_dir() / "tunnel.log");
    return answer;
  }

  // Snapshots until the phase is error (the refresh noticed an end); the last one.
  json snapshot_once_in_error() {
    json snapshot;
    EXPECT_TRUE(test_support::eventually([&] {
      snapshot = shell_->ok("load_snapshot");
      return snapshot["connection"]["phase"] == "error";
    })) << snapshot.dump();
    return snapshot;
  }

  void disconnect() {
    json snapshot = shell_->ok("disconnect");
    EXPECT_EQ(snapshot["connection"]["phase"], "disconnected");
  }

  // A copy of the engine behind a script that first rewrites the broker's address in
  // the configuration (its exclusion and its rule) into one inside 127.0.0.0/8, as if
  // it had never been written; and, unless keep_program_rule, turns the rule for the
  // helper's program into one that matches no program (a file name is never a full
  // path).
  fs::path engine_without_broker_exclusion(bool keep_program_rule) {
    const fs::path script = root_.path() / "engine-without-broker-exclusion";
    test_support::write_file(script, "#!/bin/sh\n"
                                     "# run -c CONFIG -D DIR --disable-color\n"
                                     "sed -i 's|\"" + std::string(kBrokerAddress) + "/32\"|\"127.0.0.2/32\"|' \"$3\"\n" +
                                     (keep_program_rule ? "" : "sed -i 's|\"process_path\"|\"process_name\"|' \"$3\"\n") +
                                     "exec '" + engine_.string() + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  void expect_the_flow();
  void expect_a_moved_broker_to_be_reached();
  void name_the_broker();

  test_support::TempDir root_;
  std::unique_ptr<TestNetwork> network_;
  std::unique_ptr<FarHosts> hosts_;
  std::unique_ptr<StdioShell> shell_;
  fs::path engine_;
  bool engine_file_capabilities_ = false;
  std::string broker_host_ = kBrokerAddress;
};

// The whole flow: direct, connected through the tunnel, disconnected and direct again.
void TunnelFlow::expect_the_flow() {
  const std::string before = network_->client_routing();
  Fetch direct = fetch(kOriginUrl);
  ASSERT_EQ(direct.exit_code, 0) << direct.error;
  ASSERT_EQ(direct.body, FarHosts::body_for(kClientAddress));

  start_shell();
  json answer = connect();
  ASSERT_TRUE(answer.contains("ok"));
  const json& connection = answer["ok"]["connection"];
  EXPECT_EQ(connection["phase"], "connected");
  EXPECT_EQ(connection["tunnelInterfaceName"], kInterface);
  EXPECT_TRUE(network_->client_has_interface(kInterface));
  const std::string during = network_->client_routing();
  if (engine_file_capabilities_) {
    // The engine runs as the user, with the capability its file gave it.
    const std::string status = read_file("/proc/" + std::to_string(connection["tunnelPid"].get<pid_t>()) + "/status");
    EXPECT_EQ(status.find("\nUid:\t0\t"), std::string::npos) << status;
    const auto effective = status.find("\nCapEff:\t");
    ASSERT_NE(effective, std::string::npos);
    EXPECT_NE(std::stoull(status.substr(effective + 9, 16), nullptr, 16) & (1ULL << 12), 0u) << status;
  }

  Fetch tunnelled = fetch(kOriginUrl);
  EXPECT_EQ(tunnelled.exit_code, 0) << tunnelled.error << "\n" << read_file(logs_dir() / "tunnel.log");
  EXPECT_EQ(tunnelled.body, FarHosts::body_for(kBrokerAddress)) << "the origin did not see the broker";
  EXPECT_EQ(hosts_->broker_targets(), std::vector<std::string>{std::string(kOriginAddress) + ":80"});
  EXPECT_NE(read_file(logs_dir() / "helper.log").find(std::string("connected to ") + kOriginAddress + ":80"),
            std::string::npos)
      << read_file(logs_dir() / "helper.log");
  std::cout << "sing-box " << GetParam().version << ": curl " << kOriginUrl << " in tunnel mode: " << tunnelled.body
            << "routing while connected:\n"
            << during << "\n";

  disconnect();
  EXPECT_FALSE(network_->client_has_interface(kInterface));
  EXPECT_EQ(network_->client_routing(), before) << "while connected it was:\n" << during;
  expect_traffic_goes_direct();
}

TEST_P(TunnelFlow, CurlByAddressGoesThroughTheEngineHelperAndBrokerAndDisconnectRestoresRouting) { expect_the_flow(); }

TEST_P(TunnelFlow, WithOnlyTheEnginesFileCapabilitiesTheFlowIsTheSame) {
  engine_file_capabilities_ = true;
  expect_the_flow();
}

// The broker given by a name that answers its address (only a broker given by name
// gets the rule for the helper's program).
void TunnelFlow::name_the_broker() {
  hosts_->answer_name(kBrokerName, kBrokerAddress);
  broker_host_ = kBrokerName;
}

TEST_P(TunnelFlow, WithoutTheBrokerExclusionTheHelpersConnectionsStillLeaveByTheRuleForItsProgram) {
  name_the_broker();
  engine_ = engine_without_broker_exclusion(true);
  start_shell();
  json answer = connect();
  ASSERT_TRUE(answer.contains("ok"));
  const std::string config = read_file(data_root() / "runtime" / "tunnel.json");
  EXPECT_EQ(config.find(std::string(kBrokerAddress) + "/32"), std::string::npos) << config;
  EXPECT_NE(config.find("\"process_path\""), std::string::npos) << config;

  Fetch tunnelled = fetch(kOriginUrl);
  EXPECT_EQ(tunnelled.exit_code, 0) << tunnelled.error << read_file(logs_dir() / "tunnel.log");
  EXPECT_EQ(tunnelled.body, FarHosts::body_for(kBrokerAddress));
  EXPECT_EQ(hosts_->broker_targets(), std::vector<std::string>{std::string(kOriginAddress) + ":80"});
  disconnect();
}

TEST_P(TunnelFlow, WithoutTheBrokerExclusionOrTheRuleForTheHelpersProgramItsConnectionsEnterTheTunnelAndNothingArrives) {
  name_the_broker();
  engine_ = engine_without_broker_exclusion(false);
  start_shell();
  json answer = connect();
  ASSERT_TRUE(answer.contains("ok"));
  const std::string config = read_file(data_root() / "runtime" / "tunnel.json");
  EXPECT_NE(config.find("127.0.0.2/32"), std::string::npos);
  EXPECT_EQ(config.find("\"process_path\""), std::string::npos) << config;

  Fetch looped = fetch(kOriginUrl);
  EXPECT_NE(looped.exit_code, 0) << looped.body << read_file(logs_dir() / "tunnel.log")
                                 << read_file(logs_dir() / "helper.log");
  EXPECT_TRUE(hosts_->broker_targets().empty()) << "the broker was reached";
  EXPECT_TRUE(hosts_->origin_peers().empty()) << "the origin was reached";
  const std::string helper_log = read_file(logs_dir() / "helper.log");
  std::cout << "sing-box " << GetParam().version << " without the broker exclusion: curl exit " << looped.exit_code
            << ": " << looped.error << "helper log lines: " << std::count(helper_log.begin(), helper_log.end(), '\n')
            << "\n";
  disconnect();
}

// What a UDP datagram to the far echo brought back from the client namespace: the
// echo, a refusal (ICMP port unreachable), or nothing within the limit.
std::string udp_echo(const TestNetwork& network, std::chrono::milliseconds limit) {
  std::string outcome;
  TestNetwork::run_inside(network.client(), [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no UDP socket");
    sockaddr_in echo{};
    echo.sin_family = AF_INET;
    echo.sin_port = htons(kEchoPort);
    ::inet_pton(AF_INET, kEchoAddress, &echo.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&echo), sizeof echo) != 0 || ::send(fd, "ping", 4, 0) != 4) {
      outcome = std::string("send failed: ") + std::strerror(errno);
    } else {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(limit.count())) == 1) {
        char buffer[16] = {};
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        outcome = got >= 0 ? "echo " + std::string(buffer, static_cast<std::size_t>(got))
                           : std::string("refused: ") + std::strerror(errno);
      } else {
        outcome = "no answer";
      }
    }
    ::close(fd);
  });
  return outcome;
}

struct Dig {
  int exit_code = -1;
  std::string out;
  std::string error;
};

Dig dig(const TestNetwork& network, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"dig", "+time=5", "+tries=1"};
  argv.insert(argv.end(), options.begin(), options.end());
  auto done = test_support::run_to_end(network.in_client(argv), std::nullopt, {}, std::chrono::seconds(30));
  return Dig{done.exit_code, done.out, done.err};
}

// Whether the text is one line holding an address of the engine's name range.
bool one_name_address(const std::string& text) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return false;
  std::error_code error;
  auto address = asio::ip::make_address_v4(text.substr(0, text.size() - 1), error);
  if (error) return false;
  return asio::ip::network_v4(address, 32).is_subnet_of(asio::ip::make_network_v4(runtime::kTunnelNameAddressRange));
}


TEST_P(TunnelFlow, UdpIsRefusedAndNamesAreResolvedOnlyOnTheFarSide) {
  ASSERT_EQ(udp_echo(*network_, std::chrono::seconds(10)), "echo ping") << "the echo does not answer directly";
  start_shell();
  ASSERT_TRUE(connect().contains("ok"));

  const std::string udp = udp_echo(*network_, std::chrono::seconds(3));
  EXPECT_NE(udp, "echo ping") << "a datagram passed the tunnel";
  std::cout << "sing-box " << GetParam().version << ": UDP echo in tunnel mode: " << udp << "\n";

  // Whichever server is asked, over UDP or TCP, the engine answers: the name gets an
  // address that stands for it, the same each time, and no question leaves.
  const Dig by_udp = dig(*network_, {"+short", "@203.0.113.53", "origin.vardel.test", "A"});
  EXPECT_EQ(by_udp.exit_code, 0) << by_udp.error;
  EXPECT_TRUE(one_name_address(by_udp.out)) << by_udp.out;
  const Dig by_tcp = dig(*network_, {"+short", "+tcp", std::string("@") + kDnsAddress, "origin.vardel.test", "A"});
  EXPECT_EQ(by_tcp.exit_code, 0) << by_tcp.error;
  EXPECT_EQ(by_tcp.out, by_udp.out);
  const Dig v6 = dig(*network_, {"@203.0.113.53", "origin.vardel.test", "AAAA"});
  EXPECT_NE(v6.out.find("status: NOERROR"), std::string::npos) << v6.out;
  EXPECT_NE(v6.out.find("ANSWER: 0,"), std::string::npos) << v6.out;
  EXPECT_TRUE(hosts_->dns_questions().empty()) << questions_text(hosts_->dns_questions());

  // The name travels to the broker, which resolves it on the far side.
  Fetch by_name = fetch("http://origin.vardel.test/");
  EXPECT_EQ(by_name.exit_code, 0) << by_name.error << "\n" << read_file(logs_dir() / "tunnel.log");
  EXPECT_EQ(by_name.body, FarHosts::body_for(kBrokerAddress));
  EXPECT_EQ(hosts_->broker_targets(), std::vector<std::string>{"origin.vardel.test:80"});
  EXPECT_EQ(hosts_->dns_questions(), (std::vector<FarHosts::DnsQuestion>{{"origin.vardel.test", kBrokerAddress}}))
      << questions_text(hosts_->dns_questions());
  std::cout << "sing-box " << GetParam().version << ": dig @203.0.113.53 origin.vardel.test: " << by_udp.out
            << "dig +tcp @" << kDnsAddress << ": " << by_tcp.out << "curl http://origin.vardel.test/: "
            << by_name.body << "questions the far DNS host saw:\n"
            << questions_text(hosts_->dns_questions());
  disconnect();
}

// The broker given by name; after connect its name answers an address the tunnel was
// not told about. Requests go on through it, nothing grows, and a connection to the
// broker itself goes straight to it.
void TunnelFlow::expect_a_moved_broker_to_be_reached() {
  const std::string broker_name = kBrokerName;
  name_the_broker();
  start_shell();
  json answer = connect();
  ASSERT_TRUE(answer.contains("ok"));
  const pid_t helper = answer["ok"]["connection"]["helperPid"].get<pid_t>();
  const pid_t engine = answer["ok"]["connection"]["tunnelPid"].get<pid_t>();
  EXPECT_NE(read_file(data_root() / "runtime" / "tunnel.json").find(std::string("\"") + kBrokerAddress + "/32\""),
            std::string::npos);
  Fetch before = fetch(kOriginUrl);
  ASSERT_EQ(before.exit_code, 0) << before.error;
  ASSERT_EQ(before.body, FarHosts::body_for(kBrokerAddress));
  const long files_before = open_files(helper);
  const long memory_before = resident_kib(engine);
  ASSERT_GT(files_before, 0);
  ASSERT_GT(memory_before, 0);

  // The name now answers the address the tunnel was not told about; once this
  // machine's resolver gives it out (answers live 1 s), the helper dials it.
  hosts_->answer_name(broker_name, kMovedBrokerAddress);
  ASSERT_TRUE(test_support::eventually([&] {
    auto looked_up = test_support::run_to_end(network_->in_client({"getent", "ahostsv4", broker_name}));
    return looked_up.out.starts_with(std::string(kMovedBrokerAddress) + " ");
  })) << "the client's resolver never gave out the broker's new address";
  for (int request = 0; request < 5; ++request) {
    Fetch moved = fetch(kOriginUrl);
    ASSERT_EQ(moved.exit_code, 0) << "request " << request << ": " << moved.error << "\nhelper.log:\n"
                                  << read_file(logs_dir() / "helper.log").substr(0, 4000);
    EXPECT_EQ(moved.body, FarHosts::body_for(kMovedBrokerAddress)) << "request " << request;
  }
  // Each request's connections end with it: the helper is back to what it held, and
  // the engine's memory has not grown with the requests.
  EXPECT_TRUE(test_support::eventually([&] { return open_files(helper) <= files_before; }))
      << "the helper holds " << open_files(helper) << " files, " << files_before << " before";
  const long memory_after = resident_kib(engine);
  EXPECT_LT(memory_after, memory_before + 64 * 1024) << "KiB before " << memory_before;

  // Another program's connection to the broker's name (the broker answers a request
  // that is no CONNECT by closing): it reaches the broker from the client's address,
  // not through the helper.
  Fetch to_broker = fetch("http://" + broker_name + ":" + std::to_string(kBrokerPort) + "/");
  EXPECT_NE(to_broker.exit_code, 0) << to_broker.body;
  for (const auto& target : hosts_->broker_targets()) {
    EXPECT_EQ(target, std::string(kOriginAddress) + ":80") << "the helper was asked for the broker";
  }
  const auto peers = hosts_->broker_peers();
  EXPECT_NE(std::find(peers.begin(), peers.end(), kClientAddress), peers.end()) << "the broker was not reached directly";

  // Only the broker's name was looked up from this machine.
  const auto questions = hosts_->dns_questions();
  for (const auto& question : questions) EXPECT_EQ(question.name, broker_name) << questions_text(questions);
  std::cout << "sing-box " << GetParam().version << ": broker moved to " << kMovedBrokerAddress << "; helper files "
            << files_before << " -> " << open_files(helper) << ", engine KiB " << memory_before << " -> "
            << memory_after << "; questions the far DNS host saw: " << questions.size() << "\n";
  disconnect();
}

TEST_P(TunnelFlow, ABrokerWhoseNameMovesIsReachedAtItsNewAddressAndNothingLoops) {
  expect_a_moved_broker_to_be_reached();
}

TEST_P(TunnelFlow, WithOnlyTheEnginesFileCapabilitiesAMovedBrokerIsReachedAsWell) {
  engine_file_capabilities_ = true;
  expect_a_moved_broker_to_be_reached();
}

TEST_P(TunnelFlow, AfterACrashTheNextRunsDisconnectEndsTheEngineAndItsRouting) {
  const std::string before = network_->client_routing();
  start_shell();
  json answer = connect();
  ASSERT_TRUE(answer.contains("ok"));
  const pid_t engine = answer["ok"]["connection"]["tunnelPid"].get<pid_t>();
  const pid_t helper = answer["ok"]["connection"]["helperPid"].get<pid_t>();
  ASSERT_EQ(fetch(kOriginUrl).body, FarHosts::body_for(kBrokerAddress));

  shell_->kill_hard();
  shell_.reset();
  ASSERT_TRUE(test_support::process_alive(static_cast<std::uint32_t>(engine))) << "the engine ended with desktop-shell";
  EXPECT_TRUE(network_->client_has_interface(kInterface));

  start_shell();
  // The new run says what still runs, and what Disconnect will do.
  const std::string message = shell_->ok("load_snapshot")["connection"]["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("An earlier run of Vardel left its helper (pid " + std::to_string(helper) +
                                  ") and its tunnel engine (pid " + std::to_string(engine) + ") running"))
      << message;
  EXPECT_TRUE(message.ends_with("Disconnect ends them and takes the tunnel's routing back.")) << message;
  EXPECT_TRUE(test_support::process_alive(static_cast<std::uint32_t>(engine))) << "the start ended the engine";
  disconnect();
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(static_cast<std::uint32_t>(engine)); }))
      << "the engine of the crashed run still runs";
  EXPECT_FALSE(network_->client_has_interface(kInterface));
  EXPECT_EQ(network_->client_routing(), before);
  expect_traffic_goes_direct();
}

// After a crash, the earlier run's helper ends while its engine still captures all
// traffic: the new run's snapshot says so, and Disconnect takes everything back.
TEST_P(TunnelFlow, AfterACrashTheNextRunSaysWhenTheEarlierHelperEnds) {
  const std::string before = network_->client_routing();
  start_shell();
  json answer = connect();
  ASSERT_TRUE(answer.contains("ok"));
  const pid_t engine = answer["ok"]["connection"]["tunnelPid"].get<pid_t>();
  const pid_t helper = answer["ok"]["connection"]["helperPid"].get<pid_t>();
  shell_->kill_hard();
  shell_.reset();
  start_shell();
  ::kill(helper, SIGKILL);

  const std::string engine_only = "An earlier run of Vardel left its tunnel engine (pid " + std::to_string(engine) +
                                  ") running: it captures all traffic of this machine, and with no helper behind it "
                                  "every connection fails. Disconnect ends it and takes the tunnel's routing back.";
  json snapshot;
  EXPECT_TRUE(test_support::eventually([&] {
    snapshot = shell_->ok("load_snapshot");
    return snapshot["connection"]["message"] == engine_only;
  })) << snapshot["connection"].dump();
  EXPECT_EQ(snapshot["connection"]["phase"], "disconnected");
  EXPECT_NE(fetch(kOriginUrl).exit_code, 0) << "with the helper gone nothing passes the engine";

  disconnect();
  EXPECT_FALSE(test_support::process_alive(static_cast<std::uint32_t>(engine)));
  EXPECT_EQ(network_->client_routing(), before);
  EXPECT_EQ(fetch(kOriginUrl).body, FarHosts::body_for(kClientAddress));
}

// After a crash the earlier run's engine is killed too, leaving its rules: the next
// start, finding no engine of ours, removes them before anything is asked of it.
TEST_P(TunnelFlow, TheNextStartRemovesWhatADeadEnginesRunLeft) {
  const std::string before = network_->client_routing();
  start_shell();
  json answer = connect();
  ASSERT_TRUE(answer.contains("ok"));
  const pid_t engine = answer["ok"]["connection"]["tunnelPid"].get<pid_t>();
  shell_->kill_hard();
  shell_.reset();
  ::kill(engine, SIGKILL);
  ASSERT_TRUE(test_support::eventually([&] { return !network_->client_has_interface(kInterface); }));
  ASSERT_NE(network_->client_routing(), before) << "the killed engine left nothing to remove";

  start_shell();
  EXPECT_EQ(network_->client_routing(), before);
  disconnect();
  EXPECT_EQ(network_->client_routing(), before);
}

// A curl started the moment connect answers goes through the tunnel, on the data
// root's first connect and on the ones after it, whose "tunnel.log" already holds an
// earlier run's ready line.
TEST_P(TunnelFlow, EveryConnectAnswersOnlyOnceTheTunnelCarriesTraffic) {
  const std::string before = network_->client_routing();
  start_shell();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("connect " + std::to_string(round));
    ASSERT_TRUE(connect().contains("ok"));
    Fetch tunnelled = fetch(kOriginUrl);
    EXPECT_EQ(tunnelled.exit_code, 0) << tunnelled.error;
    EXPECT_EQ(tunnelled.body, FarHosts::body_for(kBrokerAddress))
        << "the curl right after the answer went past the tunnel\n" << read_file(logs_dir() / "tunnel.log");
    disconnect();
    EXPECT_EQ(network_->client_routing(), before);
  }
}

// An engine that fails after an earlier run of the same data root: connect answers the
// engine's error (not "Connected"), and leaves the routing as it was.
TEST_P(TunnelFlow, AFailingEngineAfterAnEarlierRunAnswersItsError) {
  start_shell();
  ASSERT_TRUE(connect().contains("ok"));
  disconnect();
  // A link of another kind holds the interface's name: the engine cannot create it.
  run_checked({"ip", "-n", network_->client(), "link", "add", kInterface, "type", "veth", "peer", "name", "vardel-peer"});
  const std::string before = network_->client_routing();

  json answer = shell_->call("connect");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  const std::string error = answer["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("tunnel failed to start\n")) << error;
  EXPECT_EQ(error.find("sing-box started"), std::string::npos) << "an earlier run's lines are in the answer: " << error;
  EXPECT_EQ(error.find(runtime::kTunnelStartFailureHint), std::string::npos) << "the failure is not about rights";
  json snapshot = shell_->ok("load_snapshot");
  EXPECT_EQ(snapshot["connection"]["phase"], "error");
  EXPECT_EQ(snapshot["connection"]["message"], error);
  EXPECT_TRUE(snapshot["connection"]["helperPid"].is_null());
  EXPECT_EQ(network_->client_routing(), before);
  std::cout << "sing-box " << GetParam().version << " with the interface's name taken, connect answers:\n"
            << error << "\n";
}

// An engine killed while connected: the refresh reports it and takes back the routing
// it left; Disconnect leaves the routing as it was before the connect.
TEST_P(TunnelFlow, AKilledEngineLeavesNoRoutingBehind) {
  const std::string before = network_->client_routing();
  start_shell();
  json answer = connect();
  ASSERT_TRUE(answer.contains("ok"));
  const pid_t engine = answer["ok"]["connection"]["tunnelPid"].get<pid_t>();
  const pid_t helper = answer["ok"]["connection"]["helperPid"].get<pid_t>();
  const std::string during = network_->client_routing();
  ASSERT_NE(during, before);

  ::kill(engine, SIGKILL);
  json snapshot = snapshot_once_in_error();
  const json& after = snapshot["connection"];
  EXPECT_TRUE(after["activeProfileId"].is_null());
  EXPECT_FALSE(after["tunnelActive"].get<bool>());
  EXPECT_TRUE(after["tunnelInterfaceName"].is_null());
  const std::string tail = snapshot["tunnelLogTail"].get<std::string>();
  EXPECT_EQ(after["message"], "The tunnel engine ended: " + tail.substr(tail.rfind('\n') + 1));
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_alive(static_cast<std::uint32_t>(helper)); }))
      << "the helper outlived the engine";
  EXPECT_EQ(network_->client_routing(), before) << "the killed engine's routing is still in place";

  disconnect();
  EXPECT_EQ(network_->client_routing(), before) << "while connected it was:\n" << during;
  expect_traffic_goes_direct();
}

// A helper killed while connected: the refresh stops the engine, which takes its
// routing back; Disconnect leaves the routing as it was before the connect.
TEST_P(TunnelFlow, AKilledHelperLeavesNoRoutingBehind) {
  const std::string before = network_->client_routing();
  start_shell();
  json answer = connect();
  ASSERT_TRUE(answer.contains("ok"));
  const pid_t engine = answer["ok"]["connection"]["tunnelPid"].get<pid_t>();
  const pid_t helper = answer["ok"]["connection"]["helperPid"].get<pid_t>();

  ::kill(helper, SIGKILL);
  json snapshot = snapshot_once_in_error();
  const std::string message = snapshot["connection"]["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("The helper ended: ") || message == "Helper exited unexpectedly") << message;
  EXPECT_FALSE(test_support::process_alive(static_cast<std::uint32_t>(engine))) << "the engine outlived the helper";
  EXPECT_EQ(network_->client_routing(), before);

  disconnect();
  EXPECT_EQ(network_->client_routing(), before);
  expect_traffic_goes_direct();
}

// How long after its ready line each engine has its routing in place: the engine run
// on its own in the client namespace, its output read as it comes, the rules read over
// rtnetlink every millisecond. Printed; only that both come is asserted.
TEST_P(TunnelFlow, ReadinessFiguresFromTheReadyLineToTheRules) {
  const fs::path folder = root_.path() / "figures";
  fs::create_directories(folder / "data");
  const runtime::TunnelBypass bypass{{std::string(kBrokerAddress) + "/32"}, "", std::nullopt};
  test_support::write_file(folder / "tunnel.json", runtime::build_tunnel_config(bypass, 9).dump(2));
  using Clock = std::chrono::steady_clock;
  std::vector<long> figures;
  for (int run = 0; run < 6; ++run) {
    test_support::Process started({.argv = network_->in_client({engine_.string(), "run", "-c",
                                                                 (folder / "tunnel.json").string(), "-D",
                                                                 (folder / "data").string(), "--disable-color"}),
                                   .pipe_stdout = true,
                                   .stderr_to_stdout = true,
                                   .terminate_gently = true});
    std::atomic<bool> give_up{false};
    std::optional<Clock::time_point> rules_at;
    std::thread watcher([&] {
      TestNetwork::join(network_->client());
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (!give_up && Clock::now() < deadline) {
        if (runtime::tunnel_routing_in_place(runtime::kTunnelRoutingMarks)) {
          rules_at = Clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::optional<Clock::time_point> ready_at;
    std::string output;
    while (!ready_at) {
      auto line = started.read_line_within(std::chrono::seconds(30));
      if (!line) break;
      output += *line;
      if (line->find(runtime::kEngineReadyLine) != std::string::npos) ready_at = Clock::now();
    }
    // Without a ready line there is nothing to measure; with one, the rules may still be coming.
    if (!ready_at) give_up = true;
    watcher.join();
    ASSERT_TRUE(ready_at) << output;
    ASSERT_TRUE(rules_at) << output;
    figures.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*rules_at - *ready_at).count());
    started.signal(SIGTERM);
    ASSERT_TRUE(started.wait_exit(std::chrono::seconds(10))) << "the engine did not end when asked";
    ASSERT_TRUE(test_support::eventually([&] { return !network_->client_has_interface(kInterface); }));
  }
  std::cout << "sing-box " << GetParam().version << ": rules in place after the ready line (ms, negative: before):";
  for (long figure : figures) std::cout << " " << figure;
  std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(PinnedReleases, TunnelFlow, testing::ValuesIn(pinned_engines()),
                         [](const testing::TestParamInfo<PinnedEngine>& info) { return info.param.label; });

}  // namespace
}  // namespace vardel::engine_testing
