#pragma once
// Two network namespaces of a test's own, joined by a veth pair: the client namespace,
// where desktop-shell, the helper and the engine run, and the far namespace, whose
// test hosts have addresses from the benchmarking range 198.18.0.0/15 (not among the
// tunnel's fixed exclusions). The client's default route points over the veth, and
// every far host is reached only through it. Everything is made with "ip -n" and
// removed when the object goes, also after a failed assertion; the namespace this
// test runs in is never changed.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vardel::engine_testing {

// The addresses of the test network.
inline constexpr const char* kClientAddress = "198.18.0.1";
inline constexpr const char* kGatewayAddress = "198.18.0.2";
inline constexpr const char* kBrokerAddress = "198.19.0.10";
// Where the broker moves when its name is answered anew.
inline constexpr const char* kMovedBrokerAddress = "198.19.0.11";
inline constexpr const char* kOriginAddress = "198.19.0.20";
inline constexpr const char* kDnsAddress = "198.19.0.53";
inline constexpr const char* kEchoAddress = "198.19.0.7";

class TestNetwork {
 public:
  TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;
  ~TestNetwork();

  const std::string& client() const { return client_; }
  const std::string& far() const { return far_; }

  // The command line that runs argv inside the client namespace (ip netns exec, which
  // also gives it the namespace's own resolv.conf).
  std::vector<std::string> in_client(const std::vector<std::string>& argv) const;

  // The client namespace's routing as text: ip rule, ip route show table all, and
  // nft list ruleset (IPv4 and IPv6).
  std::string client_routing() const;
  // Whether the client namespace has the interface.
  bool client_has_interface(const std::string& name) const;

  // Runs fn on a thread of its own that has joined the namespace; sockets made there
  // stay in it. Returns when fn has returned.
  static void run_inside(const std::string& name, const std::function<void()>& fn);
  // Moves the calling thread into the namespace (throws when it cannot).
  static void join(const std::string& name);

  // Ends every process in either namespace (SIGKILL), as the test made them all.
  void end_processes() const;

 private:
  void set_up();
  void tear_down();
  std::string client_;
  std::string far_;
  std::filesystem::path resolv_dir_;
};

// Runs a command to its end (30 s at most) and answers its standard output; throws
// when it fails.
std::string run_checked(const std::vector<std::string>& argv);

}  // namespace vardel::engine_testing
