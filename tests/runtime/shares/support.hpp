#pragma once
// Real processes, sockets and files for the share and refresh tests (Linux).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime/snapshot/runtime_state.hpp"
#include "store/records.hpp"
#include "store/storage.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/records.hpp"

namespace vardel::runtime::testing {

using vardel::test_support::DataRoot;
using vardel::test_support::sample_share;

// A port on 127.0.0.1 that nothing listened on a moment ago.
using vardel::test_support::free_port;

// A listening socket on 127.0.0.1 held by this test process (a foreign program).
class ForeignListener {
 public:
  ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ~ForeignListener();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Answers every request with a fixed body; serves until destroyed.
class OriginServer {
 public:
  static constexpr const char* kBody = "hello through the share\n";
  OriginServer();
  OriginServer(const OriginServer&) = delete;
  ~OriginServer();
  std::uint16_t port() const { return port_; }
  std::string url() const;

 private:
  void serve();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Starts a program with its output appended to the log.
platform::ChildProcess spawn(const std::string& program, const std::vector<std::string>& arguments,
                             const std::filesystem::path& log_path);

using vardel::test_support::kill_from_outside;
using vardel::test_support::process_alive;

// The helper's two proxy ports played by real proxies: microsocks (SOCKS5, the
// recorded helper process) and tinyproxy (HTTP).
class UpstreamProxies {
 public:
  explicit UpstreamProxies(const std::filesystem::path& dir);
  UpstreamProxies(const UpstreamProxies&) = delete;
  ~UpstreamProxies();
  std::uint16_t socks_port() const { return socks_port_; }
  std::uint16_t http_port() const { return http_port_; }
  // Hands microsocks over as the helper record's process.
  HelperProcess take_helper_record(const store::StoragePaths& paths);

 private:
  std::optional<platform::ChildProcess> socks_;
  std::optional<platform::ChildProcess> http_;
  std::uint16_t socks_port_ = 0;
  std::uint16_t http_port_ = 0;
};

// A helper record whose process is a sleeping program.
HelperProcess sleeping_helper(const store::StoragePaths& paths, std::uint16_t http_port = 1,
                              std::uint16_t socks_port = 1);

// Points VARDEL_GATEWAY_BIN at the build tree's vardel-gateway.
void use_built_gateway();
// Points VARDEL_GATEWAY_BIN at a shell script with this body; returns its path.
std::filesystem::path use_script_gateway(const std::filesystem::path& dir, const std::string& body);

// curl through a share; the body, or nothing when curl failed.
std::optional<std::string> fetch_through_share(const store::SharedProxy& share, const std::string& password,
                                               const std::string& url);

using vardel::test_support::count_in_file;
using vardel::test_support::read_file;
using vardel::test_support::write_file;

// Stops every recorded sidecar of the state (teardown).
void stop_everything(RuntimeState& state);

}  // namespace vardel::runtime::testing
