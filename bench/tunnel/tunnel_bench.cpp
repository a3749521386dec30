// The tunnel's throughput against the direct path, side by side in one run, in the
// network namespaces of the engine tests (as root): one download of SIZE bytes over
// TCP from the far origin, by curl in the client namespace,
//   direct  straight over the veth pair
//   proxy   proxy mode: through the helper's SOCKS port (the helper goes through the broker)
//   tunnel  tunnel mode: TUN -> engine -> helper's SOCKS port -> broker
// for the TUN stack the configuration names ("mixed") and, for information, "system"
// (the file rewritten by a wrapper before the engine reads it), each by the origin's
// address and by its name (looked up in tunnel mode), and the rate of short requests
// (one connection each); with the broker given by its address and by its name. Prints
// each rate and its ratio to the direct one.
//
//   tunnel_bench [SING_BOX] [SIZE in MiB, default 1024]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/far_hosts.hpp"
#include "tests/engine/pinned_engines.hpp"
#include "tests/engine/test_network.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vardel;
using namespace vardel::engine_testing;
using nlohmann::json;

namespace {

// The far DNS host answers every name with the origin's address, but the broker's.
const std::string kOriginName = "origin.vardel.test";
const std::string kBrokerName = "broker.vardel.test";

struct Rate {
  bool ok = false;
  double bytes_per_second = 0;
  std::string error;
};

Rate download(const TestNetwork& network, std::uint64_t bytes, const std::vector<std::string>& options,
              const std::string& host = kOriginAddress) {
  std::vector<std::string> argv{"curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "600",
                                "--output", "/dev/null", "--write-out", "%{size_download} %{speed_download}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("http://" + host + "/bytes/" + std::to_string(bytes));
  auto done = test_support::run_to_end(network.in_client(argv), std::nullopt, {}, std::chrono::seconds(700));
  Rate rate;
  unsigned long long size = 0;
  double speed = 0;
  if (done.exit_code == 0 && std::sscanf(done.out.c_str(), "%llu %lf", &size, &speed) == 2 && size == bytes) {
    rate.ok = true;
    rate.bytes_per_second = speed;
  } else {
    rate.error = "curl exit " + std::to_string(done.exit_code) + ": " + done.err + done.out;
  }
  return rate;
}

// Requests per second of one curl that asks for the origin's short page kRequests
// times; the origin closes each connection, so every request is a connection of its own.
constexpr int kRequests = 200;
Rate requests(const TestNetwork& network, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "120",
                                "--output", "/dev/null", "--write-out", "%{http_code}\n"};
  argv.insert(argv.end(), options.begin(), options.end());
  for (int i = 0; i < kRequests; ++i) argv.push_back(std::string("http://") + kOriginAddress + "/");
  const auto start = std::chrono::steady_clock::now();
  auto done = test_support::run_to_end(network.in_client(argv), std::nullopt, {}, std::chrono::seconds(200));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  Rate rate;
  std::size_t answered = 0;
  for (std::size_t at = done.out.find("200\n"); at != std::string::npos; at = done.out.find("200\n", at + 4)) ++answered;
  if (done.exit_code == 0 && answered == kRequests) {
    rate.ok = true;
    rate.bytes_per_second = kRequests / took.count();
  } else {
    rate.error = "curl exit " + std::to_string(done.exit_code) + ", " + std::to_string(answered) + " answered: " + done.err;
  }
  return rate;
}

void print_requests(const char* what, const Rate& rate, double direct) {
  if (!rate.ok) {
    std::printf("%-48s failed: %s\n", what, rate.error.c_str());
    return;
  }
  std::printf("%-48s %9.1f requests/s   %.3f of direct\n", what, rate.bytes_per_second,
              direct > 0 ? rate.bytes_per_second / direct : 0.0);
}

// desktop-shell in the client namespace, connected in the mode; the helper goes
// through the broker, given by its address or by kBrokerName.
std::unique_ptr<shell::testing::StdioShell> connected_shell(const TestNetwork& network, const fs::path& root,
                                                           const fs::path& engine, const std::string& mode,
                                                           const std::string& broker_host = kBrokerAddress) {
  auto shell = std::make_unique<shell::testing::StdioShell>(
      network.in_client({DESKTOP_SHELL_PROGRAM, "--stdio"}),
      shell::testing::Environment{{"XDG_CONFIG_HOME", (root / "config").string()},
                                  {"XDG_DATA_HOME", (root / "data").string()},
                                  {"GSETTINGS_BACKEND", "memory"},
                                  {"VARDEL_PORTABLE", "0"},
                                  {"VARDEL_HELPER_BIN", DEV_HELPER_PROGRAM},
                                  {"VARDEL_TUNNEL_BIN", engine.string()},
                                  {"VARDEL_DEV_HELPER_VIA_BROKER", "1"}});
  json profile = shell::testing::profile("bench", "Bench", 18080, 11080);
  profile["brokerBaseUrl"] = "http://" + broker_host + ":" + std::to_string(kBrokerPort);
  shell->ok("save_profile", {{"profile", profile}});
  shell->ok("set_connection_mode", {{"mode", mode}});
  json answer = shell->call("connect");
  if (!answer.contains("ok")) {
    std::fprintf(stderr, "connect in %s mode failed: %s\n", mode.c_str(), answer.dump().c_str());
    return nullptr;
  }
  return shell;
}

void print(const char* what, const Rate& rate, double direct) {
  if (!rate.ok) {
    std::printf("%-48s failed: %s\n", what, rate.error.c_str());
    return;
  }
  std::printf("%-48s %9.1f MiB/s   %.3f of direct\n", what, rate.bytes_per_second / (1024.0 * 1024.0),
              direct > 0 ? rate.bytes_per_second / direct : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tunnel_bench makes network namespaces and a TUN interface: run it as root\n");
    return 2;
  }
  fs::path engine;
  if (argc > 1) {
    engine = argv[1];
  } else {
    for (const auto& pinned : pinned_engines()) {
      if (!pinned.program.empty()) engine = pinned.program;
    }
  }
  if (engine.empty()) {
    std::fprintf(stderr, "no sing-box: build the target sing_box_engines or name one\n");
    return 2;
  }
  const std::uint64_t bytes = (argc > 2 ? std::stoull(argv[2]) : 1024ULL) * 1024 * 1024;

  test_support::TempDir root;
  TestNetwork network;
  FarHosts hosts(network.far());
  hosts.answer_name(kBrokerName, kBrokerAddress);
  std::printf("engine %s, %llu MiB over TCP, curl in the client namespace\n", engine.c_str(),
              static_cast<unsigned long long>(bytes / (1024 * 1024)));

  const Rate direct = download(network, bytes, {});
  print("direct", direct, direct.bytes_per_second);
  const Rate direct_requests = requests(network, {});
  print_requests("direct, short requests", direct_requests, direct_requests.bytes_per_second);

  Rate proxy;
  if (auto shell = connected_shell(network, root.path() / "proxy", engine, "proxy")) {
    proxy = download(network, bytes, {"--socks5", "127.0.0.1:11080"});
    shell->ok("disconnect");
  }
  print("proxy (helper SOCKS port)", proxy, direct.bytes_per_second);

  for (const char* stack : {"mixed", "system"}) {
    fs::path run_engine = engine;
    if (std::string(stack) != "mixed") {
      run_engine = root.path() / (std::string("engine-") + stack);
      test_support::write_file(run_engine, "#!/bin/sh\n"
                                           "sed -i 's|\"stack\": \"mixed\"|\"stack\": \"" + std::string(stack) +
                                               "\"|' \"$3\"\n"
                                               "exec '" + engine.string() + "' \"$@\"\n");
      fs::permissions(run_engine, fs::perms::owner_all);
    }
    // A broker given by name also gets the rule for the helper's program, and with it
    // the engine's lookup of the program of every new connection.
    for (const std::string broker : {std::string(kBrokerAddress), kBrokerName}) {
      Rate tunnel;
      Rate by_name;
      Rate tunnel_requests;
      if (auto shell = connected_shell(network, root.path() / (stack + broker), run_engine, "tunnel", broker)) {
        tunnel = download(network, bytes, {});
        by_name = download(network, bytes, {}, kOriginName);
        tunnel_requests = requests(network, {});
        shell->ok("disconnect");
      }
      const std::string label = std::string("tunnel, \"") + stack + "\"" +
                                (broker == kBrokerName ? ", broker by name" : "");
      print(label.c_str(), tunnel, direct.bytes_per_second);
      print((label + ", origin by name").c_str(), by_name, direct.bytes_per_second);
      print_requests((label + ", short requests").c_str(), tunnel_requests, direct_requests.bytes_per_second);
    }
  }
  network.end_processes();
  return 0;
}
