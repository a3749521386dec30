/*
 * Gathers stored records, live sidecar state and log tails into a Snapshot, and turns that into
 * JSON. build_snapshot first loads and reconciles the record files, then takes the runtime lock,
 * refreshes the sidecar state and copies out what it needs. The rest is filled in after the lock
 * is released. A failure to load or save the records, or a poisoned runtime lock, ends the build
 * with that error's text, so there is no partial snapshot.
 */
#include "runtime/snapshot/snapshot.hpp"

#include "platform/environment.hpp"
#include "runtime/snapshot/display_order.hpp"
#include "runtime/snapshot/log_tail.hpp"
#include "runtime/refresh/refresh.hpp"
#include "runtime/snapshot/share_addresses.hpp"
#include "store/rules.hpp"

namespace vardel::runtime {

namespace {

using store::Json;

// An absent value becomes JSON null, so the key is present in the output either way.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Without a helper only phase, message and the settings' mode are filled in, and the ids and ports
// keep their defaults. With one, the helper's recorded mode replaces the settings' mode, so the
// status describes the running connection even if the settings name another mode.
ConnectionStatus connection_status(RuntimeState& state, store::ConnectionMode settings_mode) {
  ConnectionStatus status;
  status.phase = state.phase;
  status.message = state.message;
  status.mode = settings_mode;
  if (!state.helper) return status;
  const HelperProcess& helper = *state.helper;
  status.mode = helper.mode;
  status.active_profile_id = helper.profile_id;
  status.helper_pid = helper.child.pid();
  status.http_port = helper.http_port;
  status.socks_port = helper.socks_port;
  status.system_proxy_enabled = helper.system_proxy_enabled;
  // Read only below the helper check, which fits the rule that a tunnel is recorded only while a
  // helper is.
  if (state.tunnel) {
    status.tunnel_pid = state.tunnel->child.pid();
    status.tunnel_active = true;
    status.tunnel_interface_name = state.tunnel->interface_name;
  }
  return status;
}

// Starts from a stopped status and overwrites it when a gateway is recorded. Host, port and
// addresses come from the stored share in both cases.
ShareStatus share_status(const RuntimeState& state, const store::SharedProxy& share, ShareAddressList& addresses) {
  ShareStatus status{share.id, false, std::nullopt, share.listen_host, share.listen_port,
                     addresses.addresses(share.listen_host, share.listen_port), "Stopped"};
  // A record alone counts as running; the process is not asked here. That is why build_snapshot
  // refreshes the state before calling this.
  if (auto it = state.running_shares.find(share.id); it != state.running_shares.end()) {
    status.running = true;
    status.pid = it->second.child.pid();
    status.message = "Sharing";
  }
  return status;
}

// Steps on the record files, under the record-file lock.
struct Records {
  std::vector<store::ClientProfile> profiles;
  std::vector<store::SharedProxy> shares;
  store::PersistedSettings settings;
};

// Loads all three record files under one lock, so the selection is reconciled against the profiles
// returned with it. Settings are written only after every load succeeded; the first failure is
// returned unchanged.
std::expected<Records, std::string> load_and_reconcile(const store::StoragePaths& paths) {
  auto lock = store::lock_record_files();
  auto profiles = store::load_profiles(paths);
  if (!profiles) return std::unexpected(profiles.error());
  auto shares = store::load_shares(paths);
  if (!shares) return std::unexpected(shares.error());
  auto settings = store::load_settings(paths);
  if (!settings) return std::unexpected(settings.error());
  store::reconcile_selection(*settings, *profiles);
  // Polled every 1.5 s: only a reconciliation that changes the file's bytes writes it.
  if (auto saved = store::save_settings_if_changed(paths, *settings); !saved) return std::unexpected(saved.error());
  return Records{std::move(*profiles), std::move(*shares), std::move(*settings)};
}

}  // namespace

std::filesystem::path share_log_path(const store::StoragePaths& paths, std::string_view share_id) {
  // The log is named after the share's id: "a1" gives "share-a1.log" in the logs directory.
  return paths.logs_dir / std::filesystem::path("share-" + std::string(share_id) + ".log");
}

std::expected<Snapshot, std::string> build_snapshot(const store::StoragePaths& paths, RuntimeLock& runtime) {
  auto records = load_and_reconcile(paths);
  if (!records) return std::unexpected(records.error());
  // Orders only this loaded copy; the profiles are not saved again here, and the shares keep their
  // stored order.
  sort_for_display(records->profiles);

  Snapshot snapshot;
  {
    // The guard lives to the end of this block. An exception leaving the block poisons the lock
    // for every later caller, whereas the ordinary error return does not.
    auto state = runtime.lock();
    if (!state) return std::unexpected(state.error());
    // Must come before the statuses are copied, or they would describe the state as it was before
    // the refresh.
    refresh_runtime_status(**state, paths);
    snapshot.connection = connection_status(**state, records->settings.connection_mode);
    // Made anew for each snapshot: wildcard shares in one snapshot share a single route probe, and
    // the next snapshot probes again.
    ShareAddressList addresses;
    for (const auto& share : records->shares) {
      snapshot.share_statuses.push_back(share_status(**state, share, addresses));
    }
    for (const auto& share : records->shares) {
      // Stopped shares get a tail too, so the last output of an ended gateway stays visible. A
      // missing log gives an empty tail.
      snapshot.share_log_tails.push_back({share.id, read_log_tail(share_log_path(paths, share.id), kLogTailLines)});
    }
    snapshot.helper_log_tail = read_log_tail(paths.logs_dir / "helper.log", kLogTailLines);
    snapshot.tunnel_log_tail = read_log_tail(paths.logs_dir / "tunnel.log", kLogTailLines);
  }
  snapshot.platform = current_platform_info();
  snapshot.selected_profile_id = std::move(records->settings.selected_profile_id);
  // This is the stored choice, which can differ from connection.mode while a helper runs.
  snapshot.connection_mode = records->settings.connection_mode;
  snapshot.profiles = std::move(records->profiles);
  // The shares can be moved only now, because both loops above still read them.
  snapshot.shares = std::move(records->shares);
  snapshot.logs_dir = platform::display_path(paths.logs_dir);
  snapshot.config_dir = platform::display_path(paths.config_dir);
  return snapshot;
}

// Builds the nested objects and arrays first and moves them into the result at the end. The key
// names are what a reader of the JSON depends on, so renaming a C++ member must not change them.
Json to_json(const Snapshot& s) {
  Json platform = Json::object();
  platform["os"] = s.platform.os;
  platform["systemModeSupported"] = s.platform.system_mode_supported;
  platform["tunnelModeSupported"] = s.platform.tunnel_mode_supported;

  const ConnectionStatus& c = s.connection;
  Json connection = Json::object();
  // Phase and mode go out as text, which keeps the enums' numeric values out of the JSON.
  connection["phase"] = to_string(c.phase);
  connection["mode"] = store::to_string(c.mode);
  connection["activeProfileId"] = optional_json(c.active_profile_id);
  connection["helperPid"] = optional_json(c.helper_pid);
  connection["tunnelPid"] = optional_json(c.tunnel_pid);
  connection["httpPort"] = optional_json(c.http_port);
  connection["socksPort"] = optional_json(c.socks_port);
  connection["systemProxyEnabled"] = c.system_proxy_enabled;
  connection["tunnelActive"] = c.tunnel_active;
  connection["tunnelInterfaceName"] = optional_json(c.tunnel_interface_name);
  connection["message"] = c.message;

  Json statuses = Json::array();
  for (const auto& status : s.share_statuses) {
    Json j = Json::object();
    j["shareId"] = status.share_id;
    j["running"] = status.running;
    j["pid"] = optional_json(status.pid);
    j["listenHost"] = status.listen_host;
    j["listenPort"] = status.listen_port;
    j["addresses"] = status.addresses;
    j["message"] = status.message;
    statuses.push_back(std::move(j));
  }
  Json tails = Json::array();
  for (const auto& tail : s.share_log_tails) {
    Json j = Json::object();
    j["shareId"] = tail.share_id;
    j["tail"] = tail.tail;
    tails.push_back(std::move(j));
  }

  Json j = Json::object();
  j["platform"] = std::move(platform);
  j["selectedProfileId"] = optional_json(s.selected_profile_id);
  j["connectionMode"] = store::to_string(s.connection_mode);
  j["profiles"] = store::to_json(s.profiles);
  j["shares"] = store::to_json(s.shares);
  j["connection"] = std::move(connection);
  j["shareStatuses"] = std::move(statuses);
  j["helperLogTail"] = s.helper_log_tail;
  j["tunnelLogTail"] = s.tunnel_log_tail;
  j["shareLogTails"] = std::move(tails);
  j["logsDir"] = s.logs_dir;
  j["configDir"] = s.config_dir;
  return j;
}

}  // namespace vardel::runtime
