#include "runtime/refresh.hpp"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/quiet_removal.hpp"
#include "runtime/log_tail.hpp"
#include "runtime/process_inspection.hpp"
#include "runtime/shares.hpp"
#include "runtime/system_proxy.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

// A process whose state cannot be read counts as ended.
bool has_ended(platform::ChildProcess& child) {
  auto exited = child.has_exited();
  return !exited || *exited;
}

// The last line of the sidecar's log, or the fixed text when the log has none.
std::string exit_message(const fs::path& log_path, std::string_view fallback) {
  auto line = last_line(read_log_tail(log_path, kLogTailLines));
  return line ? std::move(*line) : std::string(fallback);
}

void stop_recorded_tunnel(RuntimeState& state) {
  if (!state.tunnel) return;
  TunnelProcess tunnel = std::move(*state.tunnel);
  state.tunnel.reset();
  stop_child_process(tunnel.child);
  common::remove_ignoring_failure(tunnel.pid_path);
}

void restore_proxy_if_switched(const HelperProcess& helper, const store::StoragePaths& paths) {
  if (helper.system_proxy_enabled) (void)restore_system_proxy(paths.runtime_dir);
}

// The helper ended on its own: everything that depends on it goes, the helper itself
// is left as it is (its pid file stays).
void handle_helper_exit(RuntimeState& state, const store::StoragePaths& paths) {
  stop_all_shares(state);
  stop_recorded_tunnel(state);
  HelperProcess helper = std::move(*state.helper);
  state.helper.reset();
  restore_proxy_if_switched(helper, paths);
  state.phase = ConnectionPhase::error;
  state.message = exit_message(helper.log_path, "Helper exited unexpectedly");
}

// The tunnel ended on its own: the shares, the tunnel's leftovers and the helper go.
void handle_tunnel_exit(RuntimeState& state, const store::StoragePaths& paths) {
  stop_all_shares(state);
  TunnelProcess tunnel = std::move(*state.tunnel);
  state.tunnel.reset();
  stop_child_process(tunnel.child);
  common::remove_ignoring_failure(tunnel.pid_path);
  state.phase = ConnectionPhase::error;
  state.message = exit_message(tunnel.log_path, "Tunnel exited unexpectedly");

  if (!state.helper) return;
  HelperProcess helper = std::move(*state.helper);
  state.helper.reset();
  restore_proxy_if_switched(helper, paths);
  stop_child_process(helper.child);
  common::remove_ignoring_failure(helper.pid_path);
}

// Shares whose gateway ended are dropped without a word; their files stay.
void drop_ended_shares(RuntimeState& state) {
  std::vector<std::string> ended;
  for (auto& [id, share] : state.running_shares) {
    if (has_ended(share.child)) ended.push_back(id);
  }
  for (const auto& id : ended) state.running_shares.erase(id);
}

}  // namespace

void refresh_runtime_status(RuntimeState& state, const store::StoragePaths& paths) {
  if (state.helper && has_ended(state.helper->child)) {
    handle_helper_exit(state, paths);
  } else if (state.tunnel && has_ended(state.tunnel->child)) {
    handle_tunnel_exit(state, paths);
  }
  drop_ended_shares(state);
  if (!state.helper && state.phase == ConnectionPhase::connected) {
    state.phase = ConnectionPhase::disconnected;
    state.message = "Disconnected";
  }
}

}  // namespace vardel::runtime
