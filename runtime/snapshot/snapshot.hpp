#pragma once
// The one answer every successful command returns: records, runtime status, log tails.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runtime/snapshot/platform_info.hpp"
#include "runtime/snapshot/runtime_lock.hpp"
#include "store/records.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

struct ConnectionStatus {
  ConnectionPhase phase = ConnectionPhase::disconnected;
  store::ConnectionMode mode = store::ConnectionMode::proxy;
  std::optional<std::string> active_profile_id;
  std::optional<std::uint32_t> helper_pid;
  std::optional<std::uint32_t> tunnel_pid;
  std::optional<std::uint16_t> http_port;
  std::optional<std::uint16_t> socks_port;
  bool system_proxy_enabled = false;
  bool tunnel_active = false;
  std::optional<std::string> tunnel_interface_name;
  std::string message;
};

struct ShareStatus {
  std::string share_id;
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::string listen_host;
  std::uint16_t listen_port = 0;
  std::vector<std::string> addresses;
  std::string message;  // "Sharing" or "Stopped"
};

struct ShareLogTail {
  std::string share_id;
  std::string tail;
};

struct Snapshot {
  PlatformInfo platform;
  std::optional<std::string> selected_profile_id;
  store::ConnectionMode connection_mode = store::ConnectionMode::proxy;
  std::vector<store::ClientProfile> profiles;  // display order
  std::vector<store::SharedProxy> shares;      // stored order
  ConnectionStatus connection;
  std::vector<ShareStatus> share_statuses;
  std::string helper_log_tail;
  std::string tunnel_log_tail;
  std::vector<ShareLogTail> share_log_tails;
  std::string logs_dir;
  std::string config_dir;
};

store::Json to_json(const Snapshot& snapshot);

// Reads the records (reconciling and rewriting the selection under the record-file
// lock), then, under the runtime lock, refreshes the runtime status and reads the
// status and log tails. The first failure's text is the result.
std::expected<Snapshot, std::string> build_snapshot(const store::StoragePaths& paths, RuntimeLock& runtime);

// "share-" + id + ".log" in the logs directory.
std::filesystem::path share_log_path(const store::StoragePaths& paths, std::string_view share_id);

}  // namespace vardel::runtime
