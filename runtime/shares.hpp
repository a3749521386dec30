#pragma once
// Stopping running share gateways. The caller holds the runtime lock.
#include <string_view>

#include "runtime/runtime_state.hpp"

namespace vardel::runtime {

// Removes the share's record and stops its gateway; a share that is not running is
// no error. Never fails.
void stop_running_share(RuntimeState& state, std::string_view share_id);

// stop_running_share for every running share.
void stop_all_shares(RuntimeState& state);

}  // namespace vardel::runtime
