#pragma once
// Connecting and disconnecting. The caller holds the runtime lock.
#include "runtime/runtime_state.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

inline constexpr const char* kHelperListenStateFile = "helper-listen-state.json";

// Stops whatever runs (shares, tunnel, helper) and leaves the phase disconnected with
// the message "Disconnected". Every failure inside is ignored.
void stop_runtime(const store::StoragePaths& paths, RuntimeState& state);

}  // namespace vardel::runtime
