/*
 * Moves one shared RuntimeState between disconnected, connecting, connected and error.
 * connect_runtime chooses the profile without the runtime lock, then holds the lock while it
 * clears the old connection, starts the new one through start_mode and stores the outcome.
 * Stopping is described by options given to stop_engine and stop_sidecar: whether to stop the
 * child, whether to end the recorded process and what becomes of the pid file. The state receives
 * the new helper and tunnel only when both steps succeeded, so a failed start is cleaned up
 * without their records.
 */
#include "runtime/connection/connection.hpp"

#include <system_error>
#include <utility>

#include "common/quiet_removal.hpp"
#include "runtime/shares/earlier_gateways.hpp"
#include "runtime/tunnel/engine_stop.hpp"
#include "runtime/connection/helper_config.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/shares/shares.hpp"
#include "runtime/sidecar/sidecar_command.hpp"
#include "runtime/system_proxy/system_proxy.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "runtime/tunnel/tunnel_rights.hpp"
#include "store/rules.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

void stop_tunnel_record(RuntimeState& state) {
  // With no record there is nothing to do here; an engine from an earlier run is found by
  // end_earlier_runs_sidecars.
  if (!state.tunnel) return;
  TunnelProcess tunnel = take_record(state.tunnel);
  // Asked first, so that it takes its routing back; then the kill, as for every sidecar.
  stop_engine(tunnel, {.stop_child = true, .end_recorded = true, .pid_file = PidFileAfterStop::remove});
}

// Needs state.helper to be set, which stop_runtime checks. The spared processes are passed as a
// function, so the list can be made when it is wanted; it refers to `state` and must not be kept
// beyond this call.
void stop_helper_record(const store::StoragePaths& paths, RuntimeState& state, const StopTiming& timing) {
  HelperProcess helper = take_record(state.helper);
  // Before the helper is stopped, so that the system is not left pointing at a dead proxy port.
  // The result is dropped, as stopping goes on either way.
  if (helper.system_proxy_enabled) (void)restore_system_proxy(paths.runtime_dir);
  // A pid file kept here lets the next start kill what still holds the ports.
  stop_sidecar(helper, {.stop_child = true,
                        .end_recorded = true,
                        .pid_file = PidFileAfterStop::remove_once_ports_free,
                        .held_ports = {.host = kLoopback,
                                       .ports = {helper.http_port, helper.socks_port},
                                       .wait = timing.port_free_wait,
                                       .spared = [&state] { return live_child_pids(state); }}});
}

// Sidecars an earlier run of the program left behind (the window was closed while
// connected): the helper is found through its pid file, the engine, which writes
// none, by how it was started, the share gateways by both. Each is checked to be ours
// before it is killed.
void end_earlier_runs_sidecars(const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
                               RuntimeState& state) {
  // Whatever the state still holds is spared. When stop_runtime calls this, that includes a
  // current helper, which stop_helper_record ends afterwards.
  const auto spared = live_child_pids(state);
  end_earlier_gateways(paths, resource_dir, spared);
  const TunnelFiles tunnel = tunnel_files(paths);
  const SidecarIdentity engine = sidecar_identity(paths.runtime_dir, resource_dir, SidecarKind::engine, tunnel.config);
  // The request comes before the kill, as in stop_tunnel_record: an engine that is killed outright
  // cannot undo its routing. The kill then takes those that did not end.
  ask_earlier_engines_to_end(engine, spared);
  kill_sidecars_of(engine, spared);
  // Only after the engines are gone, and not while the state holds a tunnel, whose routing would
  // still be in use.
  if (!state.tunnel) remove_engine_leftover_routing();
  // The pid file below is for a helper without a record; one with a record is handled by
  // stop_helper_record.
  if (state.helper) return;
  const HelperFiles helper = helper_files(paths.runtime_dir, paths.logs_dir);
  stop_sidecar(helper.pid, sidecar_identity(paths.runtime_dir, resource_dir, SidecarKind::helper, helper.config),
               {.stop_child = false, .end_recorded = true, .pid_file = PidFileAfterStop::remove});
}

}  // namespace

// The order is the reverse of the start: shares and tunnel first, then the helper whose SOCKS port
// the tunnel uses. It can be called with nothing running, and connect_runtime does so before a
// first start.
void stop_runtime(const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
                  RuntimeState& state, const StopTiming& timing) {
  state.phase = ConnectionPhase::disconnecting;
  state.message = "Disconnecting";
  // An earlier run's sidecars are ended below, with everything else.
  state.earlier_run.reset();
  stop_all_shares(state);
  stop_tunnel_record(state);
  end_earlier_runs_sidecars(paths, resource_dir, state);
  if (!state.helper) {
    // Settings left switched by a failed connect or an earlier run of the program.
    if (system_proxy_backup_exists(paths.runtime_dir)) (void)restore_system_proxy(paths.runtime_dir);
  } else {
    stop_helper_record(paths, state, timing);
  }
  common::remove_ignoring_failure(paths.runtime_dir / kHelperListenStateFile);
  // The phase ends here whatever the steps above achieved, so connect_runtime sets its own phase
  // and message after the call.
  state.phase = ConnectionPhase::disconnected;
  state.message = "Disconnected";
}

namespace {

// Gives an error, an empty optional when the mode needs no further process, or the tunnel's
// record. `helper` must already be started, as its ports are passed on.
std::expected<std::optional<TunnelProcess>, std::string> start_mode_extras(
    store::ConnectionMode mode, const store::StoragePaths& paths,
    const std::optional<fs::path>& resource_dir, const store::ClientProfile& profile, const HelperProcess& helper,
    const ConnectTiming& timing) {
  switch (mode) {
    case store::ConnectionMode::proxy:
      return std::nullopt;
    case store::ConnectionMode::system:
      // Switches settings and starts no process, so success still gives an empty optional;
      // record_connection notes the switch by the mode.
      if (auto enabled = enable_system_proxy(paths.runtime_dir, helper.http_port); !enabled) {
        return std::unexpected(enabled.error());
      }
      return std::nullopt;
    case store::ConnectionMode::tunnel: {
      auto tunnel =
          start_tunnel(paths, resource_dir, profile, helper.socks_port, helper_program(helper), timing.tunnel);
      if (!tunnel) return std::unexpected(tunnel.error());
      return std::move(*tunnel);
    }
  }
  // Only a value outside the enumerators gets here, and it is treated like proxy mode.
  return std::nullopt;
}

}  // namespace

std::expected<ModeStart, std::string> start_mode(store::ConnectionMode mode, const store::StoragePaths& paths,
                                                 const std::optional<fs::path>& resource_dir,
                                                 const store::ClientProfile& profile, const ConnectTiming& timing) {
  if (mode == store::ConnectionMode::tunnel) {
    // Checked ahead of start_helper, so that a refused tunnel leaves nothing running.
    if (auto refusal = tunnel_mode_refusal(paths, resource_dir)) return std::unexpected(std::move(*refusal));
  }
  auto helper = start_helper(paths, resource_dir, profile, mode, timing.helper);
  if (!helper) return std::unexpected(helper.error());
  auto tunnel = start_mode_extras(mode, paths, resource_dir, profile, *helper, timing);
  if (!tunnel) {
    // The pid file stays: the teardown after a failed start ends what it names.
    stop_sidecar(*helper, {.stop_child = true, .end_recorded = false, .pid_file = PidFileAfterStop::keep});
    return std::unexpected(tunnel.error());
  }
  return ModeStart{std::move(*helper), std::move(*tunnel), "Connected via " + profile.name};
}

namespace {

// Steps that run before the lock: they never touch a running connection.
std::expected<std::pair<store::ClientProfile, store::ConnectionMode>, std::string> selected_profile(
    const store::StoragePaths& paths) {
  // The lock on the record files is released on return, before connect_runtime asks for the
  // runtime lock, so the two are not held together here.
  auto records = store::lock_record_files();
  auto profiles = store::load_profiles(paths);
  if (!profiles) return std::unexpected(profiles.error());
  auto settings = store::load_settings(paths);
  if (!settings) return std::unexpected(settings.error());
  // May change the selection, so the settings are saved next and the selected id is read only
  // afterwards.
  store::reconcile_selection(*settings, *profiles);
  if (auto saved = store::save_settings(paths, *settings); !saved) return std::unexpected(saved.error());
  if (!settings->selected_profile_id) return std::unexpected(std::string("add a profile before connecting"));
  for (const auto& profile : *profiles) {
    if (profile.id != *settings->selected_profile_id) continue;
    if (auto invalid = store::validate_profile(profile)) return std::unexpected(*invalid);
    // Copies the profile, which has to outlive the list loaded here.
    return std::pair{profile, settings->connection_mode};
  }
  // Reached when no loaded profile has the selected id.
  return std::unexpected(std::string("selected profile is missing"));
}

// Called only after start_mode succeeded. The proxy flag is set here because the helper's record
// was made before the mode's extras ran; for system mode it is true, and a later stop then
// restores the settings.
void record_connection(RuntimeState& state, ModeStart started, store::ConnectionMode mode) {
  state.helper = std::move(started.helper);
  state.helper->system_proxy_enabled = mode == store::ConnectionMode::system;
  // Empty in proxy and system mode, which makes stop_tunnel_record return at once.
  state.tunnel = std::move(started.tunnel);
  state.phase = ConnectionPhase::connected;
  state.message = std::move(started.message);
}

}  // namespace

std::expected<void, std::string> connect_runtime(const store::StoragePaths& paths,
                                                 const std::optional<fs::path>& resource_dir, RuntimeLock& lock,
                                                 const ConnectTiming& timing) {
  // An error up to here leaves a running connection untouched, since the state has not been
  // reached yet.
  auto selection = selected_profile(paths);
  if (!selection) return std::unexpected(selection.error());
  const auto& [profile, mode] = *selection;

  auto guard = lock.lock();
  if (!guard) return std::unexpected(guard.error());
  RuntimeState& state = **guard;
  // Runs even when the same profile is already connected: each connect is a full restart.
  stop_runtime(paths, resource_dir, state, timing.stop);
  state.phase = ConnectionPhase::connecting;
  state.message = "Starting " + profile.name;

  auto started = start_mode(mode, paths, resource_dir, profile, timing);
  if (!started) {
    // The new helper was not recorded, so this ends what its pid file names through
    // end_earlier_runs_sidecars, and restores switched settings from their backup.
    stop_runtime(paths, resource_dir, state, timing.stop);
    state.phase = ConnectionPhase::error;
    state.message = started.error();
    return std::unexpected(started.error());
  }
  record_connection(state, std::move(*started), mode);
  return {};
}

}  // namespace vardel::runtime
