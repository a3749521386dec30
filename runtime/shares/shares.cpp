/*
 * Runs share gateways by describing each start and stop to the general sidecar functions. For a
 * start, start_share looks up and checks the share, takes the runtime lock and picks the helper
 * port; start_share_gateway then hands start_sidecar the paths, the time limits and callbacks for
 * cleanup, preparation, readiness and the failure text. The resulting process is kept in
 * running_shares, which decides how a later stop proceeds: a recorded share is stopped through its
 * record, any other is searched for as a leftover of an earlier run. The pid file is what lets a
 * later start or stop find a gateway that has no record.
 */
#include "runtime/shares/shares.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/quiet_removal.hpp"
#include "platform/environment.hpp"
#include "runtime/shares/earlier_gateways.hpp"
#include "runtime/snapshot/log_tail.hpp"
#include "runtime/process/port_probe.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/refresh/refresh.hpp"
#include "runtime/sidecar/sidecar.hpp"
#include "runtime/snapshot/snapshot.hpp"
#include "store/file_io.hpp"
#include "store/rules.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

std::string port_in_use_message(const store::SharedProxy& share) {
  return "share port already in use: " + share.listen_host + ":" + std::to_string(share.listen_port) +
         "\nChoose a different listen port.";
}

// Ready once the gateway's port answers or its log shows the start line.
Readiness gateway_readiness(const store::SharedProxy& share, const fs::path& log_path) {
  // Only the two signs of success are judged here. A gateway that has ended or run out of time
  // still yields waiting, so ending the wait is up to the caller.
  if (port_accepts_connections(share.listen_host, share.listen_port)) return Readiness::ready();
  // The log is appended to, so a start line of an earlier run counts as well.
  if (read_log_tail(log_path, 8).find(kGatewayStartedMarker) != std::string::npos) return Readiness::ready();
  return Readiness::waiting();
}

// Clears the share's port of stale sidecars and checks that it is free, then writes
// the configuration.
std::expected<void, std::string> prepare_gateway(const store::StoragePaths& paths, const store::SharedProxy& share,
                                                 std::uint16_t target_port,
                                                 std::span<const std::uint32_t> own_children) {
  // Clearing comes before the test, so a stale sidecar on the port does not make the start fail. A
  // port still unavailable afterwards ends the preparation before any file is touched.
  const std::array<std::uint16_t, 1> ports{share.listen_port};
  kill_stale_listeners(ports, own_children);
  if (port_unavailable(share.listen_host, share.listen_port)) {
    return std::unexpected(port_in_use_message(share));
  }
  // end_earlier_gateway reads this file to find a leftover process, so it has to run before this
  // step; afterwards the pid is gone. Removing it also keeps an old pid from being taken for that
  // of the gateway about to start.
  common::remove_ignoring_failure(share_pid_path(paths, share.id));
  auto config = share_gateway_config(paths, share, target_port);
  if (!config) return std::unexpected(config.error());
  if (auto written = store::write_file_atomically(share_config_path(paths, share.id), *config); !written) {
    return std::unexpected("failed to write share config: " + written.error());
  }
  return {};
}

std::expected<store::SharedProxy, std::string> find_share(const store::StoragePaths& paths,
                                                          std::string_view share_id) {
  // Starts out as an empty list and is assigned under the record lock. The search below works on
  // this private copy, so the lock can be released as soon as the load is done.
  std::expected<std::vector<store::SharedProxy>, std::string> shares;
  {
    auto record_lock = store::lock_record_files();
    shares = store::load_shares(paths);
  }
  if (!shares) return std::unexpected(shares.error());
  // The id must match exactly, including case. If two records carried the same id, the first in
  // the list would be used.
  auto it = std::find_if(shares->begin(), shares->end(),
                         [&](const store::SharedProxy& share) { return share.id == share_id; });
  if (it == shares->end()) return std::unexpected(std::string(kShareNotFound));
  return std::move(*it);
}

}  // namespace

// earlier_gateways.cpp takes the id back out of this name and the pid file's: "share-a1.json" and
// "share-a1.pid" both give "a1". The prefix and suffixes must stay the same in both places, and an
// id with a path separator would not be recognised there.
fs::path share_config_path(const store::StoragePaths& paths, std::string_view share_id) {
  return paths.runtime_dir / ("share-" + std::string(share_id) + ".json");
}

fs::path share_pid_path(const store::StoragePaths& paths, std::string_view share_id) {
  return paths.runtime_dir / ("share-" + std::string(share_id) + ".pid");
}

std::expected<std::string, std::string> share_gateway_config(const store::StoragePaths& paths,
                                                             const store::SharedProxy& share,
                                                             std::uint16_t target_port) {
  // Covers the path conversions and dump alike, so an exception from either becomes an error
  // value. The order of the assignments has no effect on the text, since the object sorts its
  // keys.
  try {
    // Plain json keeps its keys in byte order.
    nlohmann::json config;
    config["listen_host"] = share.listen_host;
    config["listen_port"] = share.listen_port;
    config["log_path"] = platform::path_as_utf8(share_log_path(paths, share.id));
    config["name"] = share.name;
    config["password"] = share.password;
    config["pid_file"] = platform::path_as_utf8(share_pid_path(paths, share.id));
    // Every protocol other than http is written as "socks". start_share splits the ports the same
    // way, and the two must agree, or the gateway would forward to the helper's port for the other
    // protocol.
    config["protocol"] = share.protocol == store::ShareProtocol::http ? "http" : "socks";
    config["target_host"] = "127.0.0.1";
    config["target_port"] = target_port;
    config["username"] = share.username;
    return config.dump(2);
  } catch (const std::exception& failure) {
    return std::unexpected(std::string("failed to serialize share config: ") + failure.what());
  }
}

std::expected<ShareProcess, std::string> start_share_gateway(const store::StoragePaths& paths,
                                                             const std::optional<fs::path>& resource_dir,
                                                             const store::SharedProxy& share,
                                                             std::uint16_t target_port,
                                                             std::span<const std::uint32_t> own_children,
                                                             const ShareTiming& timing) {
  const fs::path log_path = share_log_path(paths, share.id);
  // The pid file is kept after a failed start, so that if a process survives the stop, the next
  // end_earlier_gateway can still find it by its pid.
  const SidecarStop stop_gateway{.stop_child = true, .end_recorded = true, .pid_file = PidFileAfterStop::keep};
  // The callbacks capture locals and parameters by reference, so they may run only during this
  // call. end_leftover ignores the identity it is given because end_earlier_gateway works out its
  // own from the share id. not_ready_message is a callback so that the log is read when the text
  // is needed, not before the launch.
  auto started = start_sidecar({
      .kind = SidecarKind::gateway,
      .layout = sidecar_layout(paths.runtime_dir, resource_dir),
      .config_path = share_config_path(paths, share.id),
      .log_path = log_path,
      .pid_path = share_pid_path(paths, share.id),
      .end_leftover = [&](const SidecarIdentity&) { end_earlier_gateway(paths, resource_dir, share.id, own_children); },
      .prepare = [&] { return prepare_gateway(paths, share, target_port, own_children); },
      .ready = [&] { return gateway_readiness(share, log_path); },
      .wait = {timing.ready_timeout, timing.poll_interval},
      .stop_when_not_ready = stop_gateway,
      .not_ready_message = [&] { return "share failed to start\n" + read_log_tail(log_path, kLogTailLines); },
      .stop_when_refused = stop_gateway,
  });
  if (!started) return std::unexpected(started.error());
  return ShareProcess{std::move(*started), share.listen_host, share.listen_port};
}

void stop_running_share(RuntimeState& state, std::string_view share_id, const ShareTiming& timing) {
  auto it = state.running_shares.find(share_id);
  if (it == state.running_shares.end()) return;
  // Moved out and erased before the stop, so the spared callback below, which reads the state when
  // it is called, no longer counts this share's process among those to leave alone. Nothing may
  // use the iterator after the erase.
  ShareProcess share = std::move(it->second);
  state.running_shares.erase(it);
  // A port still held keeps the pid file for the next start's cleanup.
  stop_sidecar(share, {.stop_child = true,
                       .end_recorded = true,
                       .pid_file = PidFileAfterStop::remove_once_ports_free,
                       .held_ports = {.host = share.listen_host,
                                      .ports = {share.listen_port},
                                      .wait = timing.port_free_timeout,
                                      .spared = [&state] { return live_child_pids(state); }}});
}

void stop_share_gateway(const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
                        RuntimeState& state, std::string_view share_id, const ShareTiming& timing) {
  if (state.running_shares.contains(share_id)) {
    stop_running_share(state, share_id, timing);
  } else {
    // Covers a gateway that this run never recorded. The live children are passed as spared, and
    // end_earlier_gateway adds their descendants to them.
    end_earlier_gateway(paths, resource_dir, share_id, live_child_pids(state));
  }
}

void stop_all_shares(RuntimeState& state, const ShareTiming& timing) {
  // Each stop erases an entry from running_shares, so the loop runs over copied ids and not over
  // the map.
  std::vector<std::string> ids;
  ids.reserve(state.running_shares.size());
  for (const auto& entry : state.running_shares) ids.push_back(entry.first);
  for (const auto& id : ids) stop_running_share(state, id, timing);
}

std::expected<void, std::string> start_share(const store::StoragePaths& paths,
                                             const std::optional<fs::path>& resource_dir, RuntimeLock& runtime,
                                             std::string_view share_id, const ShareTiming& timing) {
  // Lookup and validation come before the runtime lock, so an unknown or invalid share is refused
  // without waiting for it. The gateway is started with the record as it was read here.
  auto share = find_share(paths, share_id);
  if (!share) return std::unexpected(share.error());
  if (auto invalid = store::validate_share(*share)) return std::unexpected(*invalid);

  auto state = runtime.lock();
  if (!state) return std::unexpected(state.error());
  // The refresh comes first because the helper and running_shares are both read from the state it
  // updates. The reference to the helper points into that state and is valid only while the lock
  // is held.
  refresh_runtime_status(**state, paths);
  const auto& helper = (*state)->helper;
  if (!helper) return std::unexpected(std::string(kConnectBeforeSharing));
  // A share that already runs is left as it is and reported as success. Under the same lock this
  // also ensures that the emplace below meets no existing entry, which it would not replace.
  if ((*state)->running_shares.contains(share->id)) return {};

  // The chosen number becomes target_port in the configuration. With http_port 3128 and socks_port
  // 1080, a socks share gets 1080 and keeps it until its gateway is started anew.
  const std::uint16_t target_port =
      share->protocol == store::ShareProtocol::http ? helper->http_port : helper->socks_port;
  auto started = start_share_gateway(paths, resource_dir, *share, target_port, live_child_pids(**state), timing);
  if (!started) return std::unexpected(started.error());
  (*state)->running_shares.emplace(share->id, std::move(*started));
  return {};
}

std::expected<void, std::string> stop_share(const store::StoragePaths& paths,
                                            const std::optional<fs::path>& resource_dir, RuntimeLock& runtime,
                                            std::string_view share_id, const ShareTiming& timing) {
  // The only error reported is a failure to take the lock. An id that is neither running nor left
  // over from an earlier run still ends in success.
  auto state = runtime.lock();
  if (!state) return std::unexpected(state.error());
  stop_share_gateway(paths, resource_dir, **state, share_id, timing);
  return {};
}

}  // namespace vardel::runtime
