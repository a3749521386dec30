#pragma once
// Connecting and disconnecting: a connect always tears down what ran before, starts
// the sidecars of the chosen mode in order and records them; a disconnect stops
// everything and puts the user's proxy settings back.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/connection/helper_sidecar.hpp"
#include "runtime/snapshot/runtime_lock.hpp"
#include "runtime/snapshot/runtime_state.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "store/records.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

inline constexpr const char* kHelperListenStateFile = "helper-listen-state.json";

struct StopTiming {
  // How long each wait for one of the helper's ports to become free may take.
  std::chrono::milliseconds port_free_wait{3000};
};

struct ConnectTiming {
  HelperStartTiming helper;
  TunnelStartTiming tunnel;
  StopTiming stop;
};

// Stops whatever runs (shares, tunnel, helper), ends the helper and the engine an
// earlier run of the program left behind (checked to be ours first), and leaves the
// phase disconnected with the message "Disconnected". Every failure inside is
// ignored. The caller holds the runtime lock.
void stop_runtime(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir,
                  RuntimeState& state, const StopTiming& timing = {});

// What a successful start of a mode hands over to the runtime record.
struct ModeStart {
  HelperProcess helper;
  std::optional<TunnelProcess> tunnel;
  std::string message;  // "Connected via " + profile name
};

// Starts the sidecars of the mode; on failure nothing of the attempt is left running.
// The caller holds the runtime lock.
std::expected<ModeStart, std::string> start_mode(store::ConnectionMode mode, const store::StoragePaths& paths,
                                                 const std::optional<std::filesystem::path>& resource_dir,
                                                 const store::ClientProfile& profile,
                                                 const ConnectTiming& timing = {});

// Loads the records, reconciles and saves the selection, checks the selected profile,
// then restarts the runtime with it under the runtime lock.
std::expected<void, std::string> connect_runtime(const store::StoragePaths& paths,
                                                 const std::optional<std::filesystem::path>& resource_dir,
                                                 RuntimeLock& lock, const ConnectTiming& timing = {});

}  // namespace vardel::runtime
