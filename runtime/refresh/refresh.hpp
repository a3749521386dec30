#pragma once
// Notices sidecars that ended on their own. The caller holds the runtime lock.
#include <string_view>

#include "runtime/snapshot/runtime_state.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

// The message of an unexpected end starts with the sidecar that ended, then the last
// line of its log.
inline constexpr std::string_view kHelperEndedPrefix = "The helper ended: ";
inline constexpr std::string_view kEngineEndedPrefix = "The tunnel engine ended: ";

// Notices a helper, tunnel or share gateway that ended on its own (or whose state
// cannot be read). A helper or tunnel that ended takes the shares, the other sidecar
// and a switched system proxy with it, and leaves phase error with the sidecar's
// prefix and the last line of its log as the message. A share whose gateway ended is dropped silently. Connected
// without a helper becomes disconnected. Every failure inside is recorded in the
// phase and message, or ignored.
void refresh_runtime_status(RuntimeState& state, const store::StoragePaths& paths);

}  // namespace vardel::runtime
