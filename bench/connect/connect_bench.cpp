// How much a connect adds to the helper's own start-up. Side by side in one run:
//   bare     launch the helper, wait for its listen-state file, kill it
//   connect  connect_runtime in proxy mode (clean-up, port checks, config, launch,
//            listen-state wait, port probes) followed by stop_runtime
// and prints the median of each and their ratio. Both use the stand-in helper. The
// connect side includes at least one 150 ms listen-state poll, the program's interval.
//
//   connect_bench [rounds]
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "runtime/connection/connection.hpp"
#include "runtime/connection/helper_config.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/sidecar/sidecar_launch.hpp"
#include "store/file_io.hpp"
#include "store/rules.hpp"

namespace fs = std::filesystem;
using namespace vardel;
using Clock = std::chrono::steady_clock;

namespace {

// Binding with port 0 makes the kernel choose an unused loopback port, and getsockname reads that
// choice back. The socket is closed before returning so that the helper can bind the port itself;
// nothing reserves it in between.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Takes a copy, so sorting leaves the caller's list in round order. The list must not be empty.
// With 15 values it picks index 7, the true middle; with an even count it picks the upper of the
// two middle values, such as index 2 of 4, without averaging.
double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each call picks fresh ports, so a round does not depend on the ports of the round before being
// free again.
store::ClientProfile profile() {
  store::ClientProfile p;
  p.id = "bench";
  p.name = "Bench";
  p.broker_base_url = "https://127.0.0.1:8443";
  p.client_token = "token";
  p.http_port = free_port();
  p.socks_port = free_port();
  store::normalize_profile(p);
  return p;
}

double bare_start(const store::StoragePaths& paths) {
  auto files = runtime::helper_files(paths.runtime_dir, paths.logs_dir);
  auto p = profile();
  // A state file left by an earlier round would end the wait below at once and give a start time
  // near zero.
  fs::remove(files.listen_state);
  (void)store::write_file_atomically(files.config, runtime::build_helper_config(p, files).dump(2));
  // The clock starts after the config is on disk, so this side pays only for the launch and the
  // wait, which checks for the file about once per millisecond.
  auto start = Clock::now();
  auto child = runtime::launch_sidecar({DEV_HELPER_PROGRAM, {"--config", files.config.string()}, std::nullopt}, files.log);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    std::exit(1);
  }
  while (!fs::exists(files.listen_state)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read before the child is stopped, which keeps the kill out of the figure.
  double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  runtime::stop_child_process(*child);
  return elapsed;
}

// Saves a new profile and selects it in proxy mode before the clock starts, so connect_runtime
// finds its input on disk and the saving is not measured.
double connect_and_stop(const store::StoragePaths& paths, runtime::RuntimeLock& lock) {
  auto p = profile();
  (void)store::save_profiles(paths, {p});
  (void)store::save_settings(paths, {p.id, store::ConnectionMode::proxy});
  auto start = Clock::now();
  auto connected = runtime::connect_runtime(paths, std::nullopt, lock);
  // Taken before the stop below, so the figure covers connect_runtime alone.
  double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!connected) {
    std::fprintf(stderr, "%s\n", connected.error().c_str());
    std::exit(1);
  }
  // stop_runtime is handed the held lock. The guard lives until this function returns, so the next
  // round starts with the lock released.
  auto guard = lock.lock();
  runtime::stop_runtime(paths, std::nullopt, **guard);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  fs::path root = fs::temp_directory_path() / ("vardel-connect-bench-" + std::to_string(std::random_device{}()));
  auto paths = store::portable_paths(root);
  if (!store::create_storage_directories(paths)) return 1;
  ::setenv("VARDEL_HELPER_BIN", DEV_HELPER_PROGRAM, 1);
  runtime::RuntimeLock lock;

  std::vector<double> bare;
  std::vector<double> connect;
  // The two measures alternate, so a slow spell of the machine falls on both medians rather than
  // on one.
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(bare_start(paths));
    connect.push_back(connect_and_stop(paths, lock));
  }
  fs::remove_all(root);
  double bare_ms = median_ms(bare);
  double connect_ms = median_ms(connect);
  std::printf("helper start alone: median %.1f ms over %d rounds\n", bare_ms, rounds);
  std::printf("connect (proxy):    median %.1f ms over %d rounds\n", connect_ms, rounds);
  std::printf("connect / helper start ratio: %.2f\n", connect_ms / bare_ms);
  return 0;
}
