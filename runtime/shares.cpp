/*
 * Starts and stops the gateway process that serves a stored share. A start reads the share from
 * the record files, checks it and takes the runtime lock; it then writes a JSON configuration that
 * points the gateway at the helper's local proxy port, launches the process and polls until it is
 * ready. A gateway that gets that far is entered in running_shares, and a stop takes the entry out
 * again before it ends the process. The pid file's path reaches the gateway through the
 * configuration; this code deletes the file just before a new start or once a stopped share's port
 * is free.
 */
#include "runtime/shares.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/quiet_removal.hpp"
#include "runtime/earlier_gateways.hpp"
#include "runtime/log_tail.hpp"
#include "runtime/process_inspection.hpp"
#include "runtime/refresh.hpp"
#include "runtime/sidecar_command.hpp"
#include "runtime/sidecar_launch.hpp"
#include "runtime/snapshot.hpp"
#include "store/file_io.hpp"
#include "store/rules.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The path as UTF-8 text for the configuration. Linux paths are bytes and pass
// unchanged (the serializer rejects invalid UTF-8); on Windows the conversion itself
// throws for text that is not valid Unicode.
std::string path_text(const fs::path& path) {
#if defined(_WIN32)
  // In C++20 u8string yields char8_t units, which std::string does not accept directly, so they
  // are copied one by one into char with their values unchanged.
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.native();
#endif
}

std::string port_in_use_message(const store::SharedProxy& share) {
  return "share port already in use: " + share.listen_host + ":" + std::to_string(share.listen_port) +
         "\nChoose a different listen port.";
}

// Polls until the gateway's port answers or its log shows the start line; false when
// the process ended, cannot be asked, or the time ran out.
bool wait_until_ready(platform::ChildProcess& child, const store::SharedProxy& share, const fs::path& log_path,
                      const ShareTiming& timing) {
  // A steady clock keeps changes of the system time from stretching or cutting the wait. The time
  // is compared after the probes, so a running process is probed at least once and the last probe
  // can fall past the deadline: with a timeout of 1000 ms, an interval of 300 ms and probes that
  // take no time, they fall at 0, 300, 600, 900 and 1200 ms.
  const auto deadline = Clock::now() + timing.ready_timeout;
  for (;;) {
    // Asked first in each round, so that a gateway that has already ended is not taken for ready
    // because something else answers on its port.
    auto exited = child.has_exited();
    if (!exited || *exited) return false;
    if (port_accepts_connections(share.listen_host, share.listen_port)) return true;
    // The log is appended to, so a start line of an earlier run counts as well.
    if (read_log_tail(log_path, 8).find(kGatewayStartedMarker) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

std::expected<store::SharedProxy, std::string> find_share(const store::StoragePaths& paths,
                                                          std::string_view share_id) {
  // Declared outside the block so that the result outlives the record lock, which covers only the
  // load. start_share therefore no longer holds that lock when it asks for the runtime lock.
  std::expected<std::vector<store::SharedProxy>, std::string> shares;
  {
    auto record_lock = store::lock_record_files();
    shares = store::load_shares(paths);
  }
  if (!shares) return std::unexpected(shares.error());
  auto it = std::find_if(shares->begin(), shares->end(),
                         [&](const store::SharedProxy& share) { return share.id == share_id; });
  if (it == shares->end()) return std::unexpected(std::string(kShareNotFound));
  return std::move(*it);
}

}  // namespace

fs::path share_config_path(const store::StoragePaths& paths, std::string_view share_id) {
  return paths.runtime_dir / ("share-" + std::string(share_id) + ".json");
}

fs::path share_pid_path(const store::StoragePaths& paths, std::string_view share_id) {
  return paths.runtime_dir / ("share-" + std::string(share_id) + ".pid");
}

std::expected<std::string, std::string> share_gateway_config(const store::StoragePaths& paths,
                                                             const store::SharedProxy& share,
                                                             std::uint16_t target_port) {
  // The path conversions stand inside the try as well, since they can throw just as dump does. The
  // caller then gets an error value, and no configuration has been written yet.
  try {
    // Plain json keeps its keys in byte order.
    nlohmann::json config;
    config["listen_host"] = share.listen_host;
    config["listen_port"] = share.listen_port;
    config["log_path"] = path_text(share_log_path(paths, share.id));
    config["name"] = share.name;
    config["password"] = share.password;
    config["pid_file"] = path_text(share_pid_path(paths, share.id));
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
  // A gateway left from an earlier run may hold this very port, so it is ended before the port is
  // tested. Both cleanup calls get own_children, so that they spare the processes of the current
  // run.
  end_earlier_gateway(paths, resource_dir, share.id, own_children);
  const std::array<std::uint16_t, 1> ports{share.listen_port};
  kill_stale_listeners(ports, own_children);
  if (port_unavailable(share.listen_host, share.listen_port)) {
    return std::unexpected(port_in_use_message(share));
  }

  const fs::path log_path = share_log_path(paths, share.id);
  const fs::path config_path = share_config_path(paths, share.id);
  const fs::path pid_file = share_pid_path(paths, share.id);

  const SidecarIdentity identity = sidecar_identity(paths.runtime_dir, resource_dir, "gateway", config_path);
  // Comes after the port check, so a start refused for a busy port does not delete the file here.
  // It must come before the launch: the failure branch below kills by this file and should not
  // read a pid from an earlier run.
  common::remove_ignoring_failure(pid_file);

  auto config = share_gateway_config(paths, share, target_port);
  if (!config) return std::unexpected(config.error());
  if (auto written = store::write_file_atomically(config_path, *config); !written) {
    return std::unexpected("failed to write share config: " + written.error());
  }

  auto command = resolve_sidecar_command(paths.runtime_dir, resource_dir, "gateway", config_path);
  if (!command) return std::unexpected(command.error());
  auto child = launch_sidecar(*command, log_path);
  if (!child) return std::unexpected(child.error());

  // The child is stopped through its handle, then by the pid file, where the identity has to match
  // before a process is killed. The log tail is read last, so it can include what the gateway
  // wrote while ending.
  if (!wait_until_ready(*child, share, log_path, timing)) {
    stop_child_process(*child);
    kill_recorded_process(pid_file, identity);
    return std::unexpected("share failed to start\n" + read_log_tail(log_path, kLogTailLines));
  }
  // The values are matched by position with the members of ShareProcess, where pid_file stands
  // before listen_port.
  return ShareProcess{std::move(*child), share.listen_host, pid_file, share.listen_port, identity};
}

void stop_running_share(RuntimeState& state, std::string_view share_id, const ShareTiming& timing) {
  auto it = state.running_shares.find(share_id);
  if (it == state.running_shares.end()) return;
  // The record leaves the map before anything is stopped. live_child_pids below then no longer
  // lists this share, so a process of its own that still holds the port is not spared.
  ShareProcess share = std::move(it->second);
  state.running_shares.erase(it);

  stop_child_process(share.child);
  kill_recorded_process(share.pid_file, share.identity);

  const ProbeTiming probe{};
  // The argument false waits for the port to become free instead of for an answer. The limit
  // applies to each wait separately: with 1 s, a port that stays held costs about 2 s in all.
  if (!wait_for_port(share.listen_host, share.listen_port, false, timing.port_free_timeout, probe)) {
    const std::array<std::uint16_t, 1> ports{share.listen_port};
    kill_stale_listeners(ports, live_child_pids(state));
    // Still held: keep the pid file for the next start's cleanup.
    if (!wait_for_port(share.listen_host, share.listen_port, false, timing.port_free_timeout, probe)) return;
  }
  common::remove_ignoring_failure(share.pid_file);
}

void stop_share_gateway(const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
                        RuntimeState& state, std::string_view share_id, const ShareTiming& timing) {
  if (state.running_shares.contains(share_id)) {
    stop_running_share(state, share_id, timing);
  } else {
    // Without a record there is no child handle to stop, so the search goes by the share id, and
    // the children of this run are passed along to be spared.
    end_earlier_gateway(paths, resource_dir, share_id, live_child_pids(state));
  }
}

void stop_all_shares(RuntimeState& state, const ShareTiming& timing) {
  // The ids are copied first because stop_running_share erases map entries, which would invalidate
  // the iterator of a loop over the map itself.
  std::vector<std::string> ids;
  ids.reserve(state.running_shares.size());
  for (const auto& entry : state.running_shares) ids.push_back(entry.first);
  for (const auto& id : ids) stop_running_share(state, id, timing);
}

std::expected<void, std::string> start_share(const store::StoragePaths& paths,
                                             const std::optional<fs::path>& resource_dir, RuntimeLock& runtime,
                                             std::string_view share_id, const ShareTiming& timing) {
  auto share = find_share(paths, share_id);
  if (!share) return std::unexpected(share.error());
  if (auto invalid = store::validate_share(*share)) return std::unexpected(*invalid);

  auto state = runtime.lock();
  if (!state) return std::unexpected(state.error());
  // Runs before the helper and the running shares are looked at, so that both checks see the
  // refreshed state. The runtime lock stays held until the function returns, including the wait
  // for the gateway.
  refresh_runtime_status(**state, paths);
  const auto& helper = (*state)->helper;
  if (!helper) return std::unexpected(std::string(kConnectBeforeSharing));
  // Starting a running share counts as success and does not compare it with the stored record, so
  // a changed port or password is not applied here.
  if ((*state)->running_shares.contains(share->id)) return {};

  // The port is written into the configuration at launch. With a helper on http_port 2080 and
  // socks_port 2081, an http share forwards to 2080 and any other to 2081.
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
  // The record files are not read, so a share that has been deleted from them can still be stopped
  // by its id.
  auto state = runtime.lock();
  if (!state) return std::unexpected(state.error());
  stop_share_gateway(paths, resource_dir, **state, share_id, timing);
  return {};
}

}  // namespace vardel::runtime
