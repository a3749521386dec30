#pragma once
// Everything the program knows about the sidecars it runs. Touched only under the
// runtime lock (runtime/runtime_lock.hpp); never written to disk.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime/process_identity.hpp"
#include "store/records.hpp"

namespace vardel::runtime {

enum class ConnectionPhase : std::uint8_t { disconnected, connecting, connected, disconnecting, error };

// "disconnected", "connecting", "connected", "disconnecting", "error".
std::string_view to_string(ConnectionPhase phase);

struct HelperProcess {
  platform::ChildProcess child;
  std::string profile_id;
  std::filesystem::path log_path;  // "helper.log" in the logs directory
  std::filesystem::path pid_path;  // "helper.pid" in the runtime directory
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
  bool system_proxy_enabled = false;  // exactly when mode is system
  store::ConnectionMode mode = store::ConnectionMode::proxy;
  SidecarIdentity identity;  // what its pid file's process must be to be stopped
};

struct TunnelProcess {
  platform::ChildProcess child;
  std::filesystem::path log_path;  // "tunnel.log" in the logs directory
  std::filesystem::path pid_path;  // "tunnel.pid" in the runtime directory
  std::string interface_name;  // the TUN adapter the engine opened
  SidecarIdentity identity;
};

struct ShareProcess {
  platform::ChildProcess child;
  std::string listen_host;
  std::filesystem::path pid_file;
  std::uint16_t listen_port = 0;
  SidecarIdentity identity;
};

// A tunnel is recorded only while a helper is recorded.
struct RuntimeState {
  std::optional<HelperProcess> helper;
  std::optional<TunnelProcess> tunnel;
  std::string message;
  std::map<std::string, ShareProcess, std::less<>> running_shares;
  ConnectionPhase phase = ConnectionPhase::disconnected;
};

// Process ids of the recorded helper, tunnel engine and share gateways that still
// run: the scans for leftovers of earlier runs leave them alone.
std::vector<std::uint32_t> live_child_pids(RuntimeState& state);

}  // namespace vardel::runtime
