#pragma once
// Share gateways: one vardel-gateway process per running share, listening on the
// share's address and forwarding into the helper's local proxy port. Everything here
// runs while the caller holds the runtime lock, except start_share, which takes it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/snapshot/runtime_lock.hpp"
#include "runtime/snapshot/runtime_state.hpp"
#include "store/records.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

inline constexpr std::string_view kShareNotFound = "share not found";
inline constexpr std::string_view kConnectBeforeSharing = "connect before starting a shared proxy";
inline constexpr std::string_view kGatewayStartedMarker = "gateway started";

// The program's waits; tests pass shorter ones.
struct ShareTiming {
  // How long a started gateway has to open its port or log its start line.
  std::chrono::milliseconds ready_timeout{12'000};
  std::chrono::milliseconds poll_interval{150};
  // Each of the two waits for a stopped share's port to become free.
  std::chrono::milliseconds port_free_timeout{3'000};
};

// The share's files: "share-ID.json" and "share-ID.pid" in the runtime directory,
// "share-ID.log" in the logs directory; the id is inserted unchanged.
std::filesystem::path share_config_path(const store::StoragePaths& paths, std::string_view share_id);
std::filesystem::path share_pid_path(const store::StoragePaths& paths, std::string_view share_id);

// The gateway configuration text: one object, keys in byte order, two-space
// indentation. "failed to serialize share config: " + cause when a text (for
// example a path) is not valid Unicode.
std::expected<std::string, std::string> share_gateway_config(const store::StoragePaths& paths,
                                                             const store::SharedProxy& share,
                                                             std::uint16_t target_port);

// Ends the share's gateway of an earlier run and clears the share's port of stale
// sidecars (sparing own_children, the processes the runtime state runs: a share on the
// helper's or another share's port then fails as in use), writes the configuration,
// launches the gateway and waits until its port accepts connections or its log shows
// the start line. On failure nothing of this start keeps running.
std::expected<ShareProcess, std::string> start_share_gateway(const store::StoragePaths& paths,
                                                             const std::optional<std::filesystem::path>& resource_dir,
                                                             const store::SharedProxy& share,
                                                             std::uint16_t target_port,
                                                             std::span<const std::uint32_t> own_children,
                                                             const ShareTiming& timing = {});

// Removes the share's record and stops its gateway; a share that is not running is
// no error. Never fails.
void stop_running_share(RuntimeState& state, std::string_view share_id, const ShareTiming& timing = {});

// stop_running_share when this run serves the share; otherwise ends a gateway that an
// earlier run of the program left serving it (earlier_gateways.hpp).
void stop_share_gateway(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir,
                        RuntimeState& state, std::string_view share_id, const ShareTiming& timing = {});

// stop_running_share for every running share.
void stop_all_shares(RuntimeState& state, const ShareTiming& timing = {});

// The start_share command up to its snapshot: finds and checks the share, takes the
// runtime lock and starts the share's gateway unless it already runs. Needs a
// running helper.
std::expected<void, std::string> start_share(const store::StoragePaths& paths,
                                             const std::optional<std::filesystem::path>& resource_dir,
                                             RuntimeLock& runtime, std::string_view share_id,
                                             const ShareTiming& timing = {});

// The stop_share command up to its snapshot (stop_share_gateway).
std::expected<void, std::string> stop_share(const store::StoragePaths& paths,
                                            const std::optional<std::filesystem::path>& resource_dir,
                                            RuntimeLock& runtime, std::string_view share_id,
                                            const ShareTiming& timing = {});

}  // namespace vardel::runtime
