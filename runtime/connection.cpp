/*
 * Brings a connection up and down on one shared RuntimeState. connect_runtime reads the selected
 * profile, takes the runtime lock, tears down what ran before, starts the helper and whatever the
 * mode adds, and records the result. stop_runtime serves as the disconnect, as the clearing before
 * a start and as the cleanup after a failed one, so it has to cope with a state that holds no
 * processes. New processes stay in a ModeStart until record_connection moves them into the state.
 */
#include "runtime/connection.hpp"

#include <array>
#include <system_error>

#include "common/quiet_removal.hpp"
#include "runtime/earlier_gateways.hpp"
#include "runtime/helper_config.hpp"
#include "runtime/process_inspection.hpp"
#include "runtime/shares.hpp"
#include "runtime/sidecar_command.hpp"
#include "runtime/system_proxy.hpp"
#include "runtime/tunnel.hpp"
#include "runtime/tunnel_rights.hpp"
#include "store/rules.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// The record leaves the state before anything is killed, so the state no longer names a tunnel
// that is being stopped. The pid file is removed last, because the kill before it works from that
// path.
void stop_tunnel_record(RuntimeState& state) {
  if (!state.tunnel) return;
  TunnelProcess tunnel = std::move(*state.tunnel);
  state.tunnel.reset();
  stop_child_process(tunnel.child);
  kill_recorded_process(tunnel.pid_path, tunnel.identity);
  common::remove_ignoring_failure(tunnel.pid_path);
}

// The ports are waited for one after the other, so a call can take about twice port_free_wait, and
// stop_helper_record may make two calls.
bool helper_ports_free(const HelperProcess& helper, const StopTiming& timing) {
  const ProbeTiming probe;
  // Both waits always run.
  bool http_free = wait_for_port(kLoopback, helper.http_port, false, timing.port_free_wait, probe);
  bool socks_free = wait_for_port(kLoopback, helper.socks_port, false, timing.port_free_wait, probe);
  return http_free && socks_free;
}

// Needs state.helper to be set; stop_runtime checks that before the call.
void stop_helper_record(const store::StoragePaths& paths, RuntimeState& state, const StopTiming& timing) {
  HelperProcess helper = std::move(*state.helper);
  state.helper.reset();
  // The system's settings go back before the helper ends, so that they do not point at a port
  // nobody serves. A failure here does not hold up the stop.
  if (helper.system_proxy_enabled) (void)restore_system_proxy(paths.runtime_dir);
  stop_child_process(helper.child);
  kill_recorded_process(helper.pid_path, helper.identity);
  bool ports_free = helper_ports_free(helper, timing);
  if (!ports_free) {
    const std::array<std::uint16_t, 2> ports{helper.http_port, helper.socks_port};
    // The helper's record has already left the state, so its process is not among the spared ones
    // taken from there.
    kill_stale_listeners(ports, live_child_pids(state));
    // This second answer decides whether the pid file below is removed.
    ports_free = helper_ports_free(helper, timing);
  }
  // A pid file kept here lets the next start kill what still holds the ports.
  if (ports_free) common::remove_ignoring_failure(helper.pid_path);
}

// Sidecars an earlier run of the program left behind (the window was closed while
// connected): the helper is found through its pid file, the engine, which writes
// none, by how it was started, the share gateways by both. Each is checked to be ours
// before it is killed.
void end_earlier_runs_sidecars(const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
                               RuntimeState& state) {
  // Children the state still holds are spared. In stop_runtime the shares and the tunnel are
  // stopped by now, but a current helper is not, and it must survive until stop_helper_record ends
  // it in its own order.
  const auto spared = live_child_pids(state);
  end_earlier_gateways(paths, resource_dir, spared);
  const TunnelFiles tunnel = tunnel_files(paths);
  kill_sidecars_of(sidecar_identity(paths.runtime_dir, resource_dir, "tunnel", tunnel.config), spared);
  // A helper in the state is left to stop_helper_record, which also decides about its pid file.
  if (state.helper) return;
  const HelperFiles helper = helper_files(paths.runtime_dir, paths.logs_dir);
  kill_recorded_process(helper.pid, sidecar_identity(paths.runtime_dir, resource_dir, "helper", helper.config));
  common::remove_ignoring_failure(helper.pid);
}

}  // namespace

// Takes things down in the opposite order to start_mode: the tunnel was started on the helper's
// SOCKS port, so it goes before the helper. The caller must hold the runtime lock, as the state is
// changed throughout.
void stop_runtime(const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
                  RuntimeState& state, const StopTiming& timing) {
  state.phase = ConnectionPhase::disconnecting;
  state.message = "Disconnecting";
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
  // Set even when a step above failed. A caller that wants another phase, as connect_runtime does,
  // has to set it after this call.
  state.phase = ConnectionPhase::disconnected;
  state.message = "Disconnected";
}

namespace {

// Wraps a started tunnel as a filled optional, which start_mode_extras passes on; an empty one
// there means that the mode has no tunnel process.
std::expected<std::optional<TunnelProcess>, std::string> start_tunnel_record(
    const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
    const store::ClientProfile& profile, std::uint16_t socks_port, const TunnelStartTiming& timing) {
  auto started = start_tunnel(paths, resource_dir, profile, socks_port, timing);
  if (!started) return std::unexpected(started.error());
  return TunnelProcess{std::move(started->child), std::move(started->log_path), std::move(started->pid_path),
                       std::move(started->interface_name), std::move(started->identity)};
}

// Has three outcomes: an error, an empty optional for the modes that add no process, or the
// tunnel's record. It runs after start_helper, because both the system proxy and the tunnel need
// the helper's ports.
std::expected<std::optional<TunnelProcess>, std::string> start_mode_extras(
    store::ConnectionMode mode, const store::StoragePaths& paths,
    const std::optional<fs::path>& resource_dir, const store::ClientProfile& profile, const HelperStart& helper,
    const ConnectTiming& timing) {
  switch (mode) {
    case store::ConnectionMode::proxy:
      return std::nullopt;
    case store::ConnectionMode::system:
      if (auto enabled = enable_system_proxy(paths.runtime_dir, helper.http_port); !enabled) {
        return std::unexpected(enabled.error());
      }
      return std::nullopt;
    case store::ConnectionMode::tunnel:
      return start_tunnel_record(paths, resource_dir, profile, helper.socks_port, timing.tunnel);
  }
  // Reached only by a value outside the enumerators, which then acts like proxy mode.
  return std::nullopt;
}

}  // namespace

std::expected<ModeStart, std::string> start_mode(store::ConnectionMode mode, const store::StoragePaths& paths,
                                                 const std::optional<fs::path>& resource_dir,
                                                 const store::ClientProfile& profile, const ConnectTiming& timing) {
  if (mode == store::ConnectionMode::tunnel) {
    // Asked before the helper starts, so a refusal leaves no process to end.
    if (auto refusal = tunnel_mode_refusal(paths, resource_dir)) return std::unexpected(std::move(*refusal));
  }
  auto helper = start_helper(paths, resource_dir, profile, mode, timing.helper);
  if (!helper) return std::unexpected(helper.error());
  auto tunnel = start_mode_extras(mode, paths, resource_dir, profile, *helper, timing);
  if (!tunnel) {
    // The helper is not in the state yet, so stop_runtime could not reach it through a record. The
    // rest, such as the pid file and switched settings, is left to the stop_runtime that
    // connect_runtime runs after a failure.
    stop_child_process(helper->child);
    return std::unexpected(tunnel.error());
  }
  return ModeStart{std::move(*helper), std::move(*tunnel), "Connected via " + profile.name};
}

namespace {

// Steps that run before the lock: they never touch a running connection.
std::expected<std::pair<store::ClientProfile, store::ConnectionMode>, std::string> selected_profile(
    const store::StoragePaths& paths) {
  // Held until the function returns, so that loading, reconciling and saving form one step for
  // other users of this lock.
  auto records = store::lock_record_files();
  auto profiles = store::load_profiles(paths);
  if (!profiles) return std::unexpected(profiles.error());
  auto settings = store::load_settings(paths);
  if (!settings) return std::unexpected(settings.error());
  store::reconcile_selection(*settings, *profiles);
  // Saved before the checks below, so a reconciled selection is kept even when connecting then
  // fails.
  if (auto saved = store::save_settings(paths, *settings); !saved) return std::unexpected(saved.error());
  if (!settings->selected_profile_id) return std::unexpected(std::string("add a profile before connecting"));
  for (const auto& profile : *profiles) {
    if (profile.id != *settings->selected_profile_id) continue;
    if (auto invalid = store::validate_profile(profile)) return std::unexpected(*invalid);
    // The pair holds copies, since the loaded lists end with this function.
    return std::pair{profile, settings->connection_mode};
  }
  return std::unexpected(std::string("selected profile is missing"));
}

void record_connection(RuntimeState& state, ModeStart started, const store::ClientProfile& profile,
                       store::ConnectionMode mode) {
  // system_proxy_enabled follows from the mode: in system mode start_mode succeeds only once the
  // proxy is switched. stop_helper_record reads the flag to know whether to restore the settings.
  state.helper = HelperProcess{
      .child = std::move(started.helper.child),
      .profile_id = profile.id,
      .log_path = std::move(started.helper.log_path),
      .pid_path = std::move(started.helper.pid_path),
      .http_port = started.helper.http_port,
      .socks_port = started.helper.socks_port,
      .system_proxy_enabled = mode == store::ConnectionMode::system,
      .mode = mode,
      .identity = std::move(started.helper.identity),
  };
  state.tunnel = std::move(started.tunnel);
  state.phase = ConnectionPhase::connected;
  state.message = std::move(started.message);
}

}  // namespace

std::expected<void, std::string> connect_runtime(const store::StoragePaths& paths,
                                                 const std::optional<fs::path>& resource_dir, RuntimeLock& lock,
                                                 const ConnectTiming& timing) {
  // Done first, so a missing or invalid profile returns an error while a running connection and
  // its phase stay as they were.
  auto selection = selected_profile(paths);
  if (!selection) return std::unexpected(selection.error());
  const auto& [profile, mode] = *selection;

  // The guard lives to the end of the function: the lock covers the teardown, the start and the
  // recording, and no other holder sees a half-made connection.
  auto guard = lock.lock();
  if (!guard) return std::unexpected(guard.error());
  RuntimeState& state = **guard;
  stop_runtime(paths, resource_dir, state, timing.stop);
  state.phase = ConnectionPhase::connecting;
  state.message = "Starting " + profile.name;

  auto started = start_mode(mode, paths, resource_dir, profile, timing);
  if (!started) {
    // With no helper recorded, this restores the proxy settings if a backup exists. It leaves the
    // phase disconnected, so the error phase and message must be set after it.
    stop_runtime(paths, resource_dir, state, timing.stop);
    state.phase = ConnectionPhase::error;
    state.message = started.error();
    return std::unexpected(started.error());
  }
  record_connection(state, std::move(*started), profile, mode);
  return {};
}

}  // namespace vardel::runtime
