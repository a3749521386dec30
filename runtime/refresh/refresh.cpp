#include "runtime/refresh/refresh.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/quiet_removal.hpp"
#include "runtime/connection/earlier_run.hpp"
#include "runtime/tunnel/engine_stop.hpp"
#include "runtime/snapshot/log_tail.hpp"
#include "runtime/shares/shares.hpp"
#include "runtime/system_proxy/system_proxy.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

// Which sidecar ended, then the last line of its log; the fixed text when the log has none.
std::string exit_message(const fs::path& log_path, std::string_view who, std::string_view fallback) {
  auto line = last_line(read_log_tail(log_path, kLogTailLines));
  return line ? std::string(who) + *line : std::string(fallback);
}

// Stops a sidecar whose companion ended: its child, and its pid file. What the pid
// file names is not looked up here. An engine is asked to end first (stop_engine).
const SidecarStop kStopCompanion{.stop_child = true, .end_recorded = false, .pid_file = PidFileAfterStop::remove};
// A sidecar that ended by itself (or cannot be asked) is left as it is, with its pid file.
const SidecarStop kLeaveEnded{.stop_child = false, .end_recorded = false, .pid_file = PidFileAfterStop::keep};

void restore_proxy_if_switched(const HelperProcess& helper, const store::StoragePaths& paths) {
  if (helper.system_proxy_enabled) (void)restore_system_proxy(paths.runtime_dir);
}

// The helper ended on its own: everything that depends on it goes.
void handle_helper_exit(RuntimeState& state, const store::StoragePaths& paths) {
  stop_all_shares(state);
  if (state.tunnel) {
    TunnelProcess tunnel = take_record(state.tunnel);
    stop_engine(tunnel, kStopCompanion);
  }
  HelperProcess helper = take_record(state.helper);
  stop_sidecar(helper, kLeaveEnded);
  restore_proxy_if_switched(helper, paths);
  state.phase = ConnectionPhase::error;
  state.message = exit_message(helper.log_path, kHelperEndedPrefix, "Helper exited unexpectedly");
  state.unexpected_ends.push_back({SidecarKind::helper, {}, state.message});
}

// The tunnel ended on its own: the shares, the tunnel's leftovers and the helper go.
void handle_tunnel_exit(RuntimeState& state, const store::StoragePaths& paths) {
  stop_all_shares(state);
  TunnelProcess tunnel = take_record(state.tunnel);
  // What is left of its group, then of its routing.
  stop_engine(tunnel, kStopCompanion);
  state.phase = ConnectionPhase::error;
  state.message = exit_message(tunnel.log_path, kEngineEndedPrefix, "Tunnel exited unexpectedly");
  state.unexpected_ends.push_back({SidecarKind::engine, {}, state.message});

  if (!state.helper) return;
  HelperProcess helper = take_record(state.helper);
  restore_proxy_if_switched(helper, paths);
  stop_sidecar(helper, kStopCompanion);
}

// Shares whose gateway ended are dropped without a word in the state (the host tells
// the user); their files stay.
void drop_ended_shares(RuntimeState& state) {
  std::vector<std::string> ended;
  for (auto& [id, share] : state.running_shares) {
    if (child_ended(share.child)) ended.push_back(id);
  }
  for (const auto& id : ended) {
    auto it = state.running_shares.find(id);
    ShareProcess share = std::move(it->second);
    state.running_shares.erase(it);
    stop_sidecar(share, kLeaveEnded);
    state.unexpected_ends.push_back({SidecarKind::gateway, id, {}});
  }
}

}  // namespace

void refresh_runtime_status(RuntimeState& state, const store::StoragePaths& paths) {
  if (state.helper && child_ended(state.helper->child)) {
    handle_helper_exit(state, paths);
  } else if (state.tunnel && child_ended(state.tunnel->child)) {
    handle_tunnel_exit(state, paths);
  }
  drop_ended_shares(state);
  follow_earlier_run(state);
  if (!state.helper && state.phase == ConnectionPhase::connected) {
    state.phase = ConnectionPhase::disconnected;
    state.message = "Disconnected";
  }
}

}  // namespace vardel::runtime
