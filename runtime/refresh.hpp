#pragma once
// Notices sidecars that ended on their own. The caller holds the runtime lock.
#include "runtime/runtime_state.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

// Every failure inside is recorded in the phase and message, or ignored.
void refresh_runtime_status(RuntimeState& state, const store::StoragePaths& paths);

}  // namespace vardel::runtime
