/*
 * Builds and removes a pair of network namespaces by running ip commands, and finds, kills or
 * joins what lives in them. Setup goes through run_checked, so the first failing command throws
 * and the constructor undoes what was already made. Teardown runs the same kind of commands but
 * ignores their results, so it also works on a half-built network. Processes are matched to a
 * namespace by its inode, and code is run inside one by moving a thread there.
 */
#include "tests/engine/test_network.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace vardel::engine_testing {

namespace fs = std::filesystem;

namespace {

// Empty when the link cannot be read, for instance because the process has just ended.
std::string namespace_link(pid_t pid) {
  std::error_code error;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error);
  return error ? std::string() : target.string();
}

// Gives the same text as the /proc link, so the two overloads can be compared: inode 4026532301
// becomes "net:[4026532301]".
std::string namespace_link(const std::string& name) {
  struct stat info {};
  if (::stat(("/run/netns/" + name).c_str(), &info) != 0) return {};
  return "net:[" + std::to_string(info.st_ino) + "]";
}

void run_quietly(const std::vector<std::string>& argv) {
  (void)test_support::run_to_end(argv, std::nullopt, {}, std::chrono::seconds(30));
}

}  // namespace

std::string run_checked(const std::vector<std::string>& argv) {
  auto done = test_support::run_to_end(argv, std::nullopt, {}, std::chrono::seconds(30));
  if (done.exit_code != 0) {
    std::string command;
    for (const auto& arg : argv) command += arg + " ";
    throw std::runtime_error(command + "failed (" + std::to_string(done.exit_code) + "): " + done.err);
  }
  return done.out;
}

// The process id keeps test processes running side by side apart; within one process only one
// object may exist at a time, as a second would use the same names.
TestNetwork::TestNetwork()
    : client_("vardel-client-" + std::to_string(::getpid())), far_("vardel-far-" + std::to_string(::getpid())) {
  resolv_dir_ = fs::path("/etc/netns") / client_;
  try {
    set_up();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws.
    tear_down();
    throw;
  }
}

void TestNetwork::set_up() {
  run_checked({"ip", "netns", "add", client_});
  run_checked({"ip", "netns", "add", far_});
  for (const auto& ns : {client_, far_}) {
    run_checked({"ip", "-n", ns, "link", "set", "lo", "up"});
    // No duplicate address detection on the namespaces' own links: their IPv6
    // link-local addresses are final at once, and the routing read before a connect
    // does not change on its own later.
    run_checked({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"});
  }
  // The pair is made inside the client namespace, with its other end moved to the far one.
  run_checked({"ip", "-n", client_, "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-f", "netns", far_});
  run_checked({"ip", "-n", client_, "addr", "add", std::string(kClientAddress) + "/32", "dev", "veth-c"});
  run_checked({"ip", "-n", client_, "link", "set", "veth-c", "up"});
  // A /32 address brings no route to its neighbour, so the gateway needs this link route first;
  // without it the kernel refuses the default route below as unreachable.
  run_checked({"ip", "-n", client_, "route", "add", kGatewayAddress, "dev", "veth-c", "scope", "link"});
  run_checked({"ip", "-n", client_, "route", "add", "default", "via", kGatewayAddress, "dev", "veth-c"});
  run_checked({"ip", "-n", far_, "addr", "add", std::string(kGatewayAddress) + "/32", "dev", "veth-f"});
  run_checked({"ip", "-n", far_, "link", "set", "veth-f", "up"});
  run_checked({"ip", "-n", far_, "route", "add", kClientAddress, "dev", "veth-f", "scope", "link"});
  // Addresses on lo are local to the far namespace, so it answers for them on packets arriving
  // over veth-f without any forwarding.
  for (const char* host : {kBrokerAddress, kMovedBrokerAddress, kOriginAddress, kDnsAddress, kEchoAddress}) {
    run_checked({"ip", "-n", far_, "addr", "add", std::string(host) + "/32", "dev", "lo"});
  }
  // The client's own resolver names the far DNS host.
  fs::create_directories(resolv_dir_);
  test_support::write_file(resolv_dir_ / "resolv.conf", "nameserver " + std::string(kDnsAddress) + "\n");
}

TestNetwork::~TestNetwork() { tear_down(); }

void TestNetwork::tear_down() {
  // This comes first because it looks the namespaces up by name, and a process left inside would
  // keep its namespace alive after the name is deleted.
  end_processes();
  run_quietly({"ip", "netns", "del", client_});
  run_quietly({"ip", "netns", "del", far_});
  std::error_code ignored;
  fs::remove_all(resolv_dir_, ignored);
}

void TestNetwork::end_processes() const {
  const std::string own = namespace_link(::getpid());
  std::vector<std::string> links;
  for (const auto& name : {client_, far_}) {
    std::string link = namespace_link(name);
    // An empty link would match every process whose own link cannot be read, and our own link
    // would match this test itself.
    if (!link.empty() && link != own) links.push_back(link);
  }
  if (links.empty()) return;
  // Scans again after killing, since a process may have forked meanwhile; stops at the first scan
  // that finds none, or after 100 rounds with 50 ms pauses, about 5 s.
  for (int round = 0; round < 100; ++round) {
    bool any = false;
    for (std::uint32_t pid : test_support::running_pids()) {
      const std::string link = namespace_link(pid);
      for (const auto& ours : links) {
        if (link == ours) {
          ::kill(static_cast<pid_t>(pid), SIGKILL);
          any = true;
        }
      }
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> TestNetwork::in_client(const std::vector<std::string>& argv) const {
  std::vector<std::string> command{"ip", "netns", "exec", client_};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::string TestNetwork::client_routing() const {
  return "# ip rule\n" + run_checked({"ip", "-n", client_, "rule"}) + "# ip -6 rule\n" +
         run_checked({"ip", "-n", client_, "-6", "rule"}) + "# ip route show table all\n" +
         run_checked({"ip", "-n", client_, "route", "show", "table", "all"}) + "# ip -6 route show table all\n" +
         run_checked({"ip", "-n", client_, "-6", "route", "show", "table", "all"}) + "# nft list ruleset\n" +
         run_checked({"ip", "netns", "exec", client_, "nft", "list", "ruleset"});
}

bool TestNetwork::client_has_interface(const std::string& name) const {
  auto done = test_support::run_to_end({"ip", "-n", client_, "link", "show", "dev", name});
  return done.exit_code == 0;
}

void TestNetwork::join(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no network namespace " + name);
  // setns moves only the calling thread, which then stays in the namespace after the descriptor is
  // closed.
  int joined = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (joined != 0) throw std::runtime_error("cannot join the network namespace " + name);
}

// The extra thread leaves the caller's namespace unchanged. An exception escaping a thread would
// end the program, so it is carried over and rethrown here after the join.
void TestNetwork::run_inside(const std::string& name, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      join(name);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vardel::engine_testing
