#pragma once
// Everything the program knows about the sidecars it runs. Touched only under the
// runtime lock (runtime/snapshot/runtime_lock.hpp); never written to disk.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sidecar/sidecar.hpp"
#include "store/records.hpp"

namespace vardel::runtime {

enum class ConnectionPhase : std::uint8_t { disconnected, connecting, connected, disconnecting, error };

// "disconnected", "connecting", "connected", "disconnecting", "error".
std::string_view to_string(ConnectionPhase phase);

// The running helper.
struct HelperProcess : RunningSidecar {
  std::string profile_id;
  std::uint16_t http_port = 0;  // the ports it reported in its listen state
  std::uint16_t socks_port = 0;
  bool system_proxy_enabled = false;  // exactly when mode is system
  store::ConnectionMode mode = store::ConnectionMode::proxy;
};

// The running tunnel engine.
struct TunnelProcess : RunningSidecar {
  std::string interface_name;  // the TUN adapter the engine opened
};

// One share's running gateway.
struct ShareProcess : RunningSidecar {
  std::string listen_host;
  std::uint16_t listen_port = 0;
};

// A sidecar that the status refresh found ended on its own. A helper or tunnel that
// ends takes the shares with it: that is one end, the connection's.
struct UnexpectedEnd {
  SidecarKind kind = SidecarKind::helper;
  std::string share_id;  // the share whose gateway ended; empty for the connection
  std::string message;   // the connection's message after the end
};

// The sidecars an earlier run of the program left running on this data root, as a
// start found them (earlier_run.hpp). Nothing of this run: they are only watched, and
// Disconnect ends them.
struct EarlierRunSidecars {
  std::optional<std::uint32_t> helper;  // named by "helper.pid" and still this data root's helper
  std::vector<std::uint32_t> engines;   // started with this data root's "tunnel.json"
  friend bool operator==(const EarlierRunSidecars&, const EarlierRunSidecars&) = default;
};

// A tunnel is recorded only while a helper is recorded.
struct RuntimeState {
  std::optional<HelperProcess> helper;
  std::optional<TunnelProcess> tunnel;
  std::string message;
  std::map<std::string, ShareProcess, std::less<>> running_shares;
  ConnectionPhase phase = ConnectionPhase::disconnected;
  // Ends noticed since the host last took them (it tells the user); nothing the
  // user did is ever listed here.
  std::vector<UnexpectedEnd> unexpected_ends;
  // What a start found of an earlier run, while the message speaks of it.
  std::optional<EarlierRunSidecars> earlier_run;
};

// Removes the record from its slot and hands it over; the slot must hold one.
template <class Record>
Record take_record(std::optional<Record>& slot) {
  Record record = std::move(*slot);
  slot.reset();
  return record;
}

// Process ids of the recorded helper, tunnel engine and share gateways that still
// run: the scans for leftovers of earlier runs leave them alone.
std::vector<std::uint32_t> live_child_pids(RuntimeState& state);

}  // namespace vardel::runtime
