#pragma once
// A share gateway as an earlier run of the program left it (Linux): the real
// vardel-gateway, started as the program starts it (a process group of its own, the
// share's configuration file in the data root's runtime directory), by nobody the
// runtime under test knows of. Needs GATEWAY_PROGRAM.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/environment.hpp"
#include "runtime/process/port_probe.hpp"
#include "runtime/shares/shares.hpp"
#include "runtime/snapshot/snapshot.hpp"
#include "shell/app_state.hpp"
#include "tests/runtime/shares/support.hpp"
#include "tests/support/process.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::runtime::testing {

class LeftoverGateway {
 public:
  LeftoverGateway(const store::StoragePaths& paths, const store::SharedProxy& share)
      : process_(options(paths, share)), port_(share.listen_port) {}

  bool serving() { return process_.running() && port_accepts_connections("127.0.0.1", port_); }
  // Waits (bounded) for its end.
  bool ended() { return process_.wait_exit(std::chrono::seconds(10)).has_value(); }
  bool running() { return process_.running(); }

 private:
  static test_support::Process::Options options(const store::StoragePaths& paths, const store::SharedProxy& share) {
    auto config = share_gateway_config(paths, share, free_port());
    if (!config) throw std::runtime_error(config.error());
    write_file(share_config_path(paths, share.id), *config);
    return test_support::Process::Options{
        .argv = {GATEWAY_PROGRAM, "--config", platform::display_path(share_config_path(paths, share.id))},
        .own_process_group = true};
  }

  test_support::Process process_;
  std::uint16_t port_;
};

// Started, and once its log shows the start line, handed over.
inline std::unique_ptr<LeftoverGateway> leftover(const store::StoragePaths& paths, const store::SharedProxy& share) {
  auto gateway = std::make_unique<LeftoverGateway>(paths, share);
  const bool started = test_support::eventually(
      [&] { return count_in_file(share_log_path(paths, share.id), "gateway started") > 0; },
      std::chrono::seconds(10));
  if (!started) throw std::runtime_error("the leftover gateway did not start");
  return gateway;
}

inline std::shared_ptr<shell::AppState> app_state(const store::StoragePaths& paths) {
  auto state = shell::make_app_state(paths, std::nullopt);
  if (!state) throw std::runtime_error(state.error());
  return *state;
}

}  // namespace vardel::runtime::testing
