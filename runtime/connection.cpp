#include "runtime/connection.hpp"

#include <system_error>

#include "runtime/shares.hpp"

namespace vardel::runtime {

namespace {
void end_child(platform::ChildProcess& child) {
  (void)child.terminate();
  child.wait();
}
}  // namespace

void stop_runtime(const store::StoragePaths& paths, RuntimeState& state) {
  state.phase = ConnectionPhase::disconnecting;
  state.message = "Disconnecting";
  stop_all_shares(state);
  if (state.tunnel) {
    TunnelProcess tunnel = std::move(*state.tunnel);
    state.tunnel.reset();
    end_child(tunnel.child);
  }
  if (state.helper) {
    HelperProcess helper = std::move(*state.helper);
    state.helper.reset();
    end_child(helper.child);
  }
  std::error_code ignored;
  std::filesystem::remove(paths.runtime_dir / kHelperListenStateFile, ignored);
  state.phase = ConnectionPhase::disconnected;
  state.message = "Disconnected";
}

}  // namespace vardel::runtime
