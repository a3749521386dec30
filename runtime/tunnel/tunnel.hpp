#pragma once
// Tunnel mode: the sing-box engine, run as the sidecar "vardel-tunnel", opens a TUN
// interface and routes the machine's traffic into the helper's SOCKS port. This file
// writes the engine's configuration ("tunnel.json"), keeps the broker itself and local
// networks out of the tunnel, launches the engine and waits until its log says it runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "common/broker_endpoint.hpp"
#include "runtime/snapshot/runtime_state.hpp"
#include "runtime/tunnel/tunnel_config.hpp"
#include "store/records.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

// The last line of a start-failure text (tunnel/linux/ and tunnel/windows/ word it):
// on Windows of every one, on Linux of one that is about rights
// (tunnel_failure_about_rights).
extern const std::string_view kTunnelStartFailureHint;

// The line the engine prints once it runs: "sing-box started (0.123s)".
inline constexpr std::string_view kEngineReadyLine = "sing-box started";

// Whether the engine's own output of one start says it runs (kEngineReadyLine).
bool engine_output_shows_ready(std::string_view output);

// Whether the engine's output of one start says it was refused a right (the system's
// "operation not permitted" or "permission denied", in any case).
bool tunnel_failure_about_rights(std::string_view output);

// Host and port of the profile's broker URL (see common/broker_endpoint.hpp).
using common::BrokerEndpoint;
using common::parse_broker_endpoint;

// "a.b.c.d/32" and "x::y/128" entries for the addresses, in their order, each once.
std::vector<std::string> broker_bypass_entries(std::span<const asio::ip::address> addresses);

// Resolves the broker with the system resolver (an IP literal is taken as it is) into
// its bypass entries.
std::expected<std::vector<std::string>, std::string> resolve_broker_bypass(const BrokerEndpoint& broker);

// The bypass of a broker: its addresses now and, unless it is an address literal, its
// name and the helper's program file (when it could be told). A broker given by its
// address keeps it, so its exclusion holds without the rule for the helper's program
// and the lookup of the program of every connection that rule costs.
TunnelBypass tunnel_bypass(const BrokerEndpoint& broker, std::vector<std::string> broker_addresses,
                           std::optional<std::filesystem::path> helper_program);

// The program file of the running helper, as the engine will find it: that of the
// process its pid file names, else that of the child that was started, whichever is
// the helper's own file (the name its identity expects). Nothing when neither is, or
// the system cannot tell.
std::optional<std::filesystem::path> helper_program(const HelperProcess& helper);

struct TunnelFiles {
  std::filesystem::path config;    // "tunnel.json" in the runtime directory
  std::filesystem::path log;       // "tunnel.log" in the logs directory
  std::filesystem::path pid;       // "tunnel.pid" in the runtime directory (written by the engine, if at all)
  std::filesystem::path data_dir;  // "tunnel-data" in the runtime directory
};
TunnelFiles tunnel_files(const store::StoragePaths& paths);

struct TunnelStartTiming {
  std::chrono::milliseconds ready_deadline{18000};
  std::chrono::milliseconds poll_interval{150};
  // Whether the engine's routing carries traffic yet; empty: on Linux, the TUN
  // interface is up and the engine's rules are in place (tunnel_routing_in_place with
  // kTunnelRoutingMarks); on Windows, always. Stand-in engines that route nothing
  // answer for themselves.
  std::function<bool()> routing_in_place;
};

// Writes "tunnel.json", launches the engine (see sidecar_command.hpp) and waits until
// what this start of the engine wrote to "tunnel.log" (what follows the log's size at
// launch) holds the ready line, and the routing is in place. When the engine ends or
// the deadline passes, the engine is asked to end, stopped, what it left of its routing
// removed, and the answer is "tunnel failed to start\n" + the last 40 lines this start
// wrote, followed on Windows, or on Linux when the failure is about rights, by "\n" +
// kTunnelStartFailureHint. The caller checks the engine's rights first
// (tunnel_mode_refusal) and stops the helper when this fails. On Linux the engine is
// the one tunnel_engine chooses, and gets the CAP_NET_ADMIN this program holds, in its
// ambient set, when tunnel_engine grants it.
std::expected<TunnelProcess, std::string> start_tunnel(const store::StoragePaths& paths,
                                                     const std::optional<std::filesystem::path>& resource_dir,
                                                     const store::ClientProfile& profile, std::uint16_t socks_port,
                                                     const std::optional<std::filesystem::path>& helper_program,
                                                     const TunnelStartTiming& timing = {});

}  // namespace vardel::runtime
