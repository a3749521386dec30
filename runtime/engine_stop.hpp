#pragma once
// On Linux the engine takes its routing back (its ip rules and routes, and nftables
// tables where it made any) only when it is asked to end: a kill leaves the rules in
// place, and they keep sending the machine's traffic to a table whose TUN interface is
// gone. So before the usual kill (stop_child_process, kill_sidecars_of) the engine is
// asked to end with SIGTERM and given a few seconds to do so. On Windows nothing can be
// asked (ask_process_to_end answers false), so the kill alone ends the engine there.
#include <chrono>
#include <cstdint>
#include <span>

#include "platform/child_process.hpp"
#include "runtime/process_identity.hpp"

namespace vardel::runtime {

inline constexpr std::chrono::milliseconds kEngineStopGrace{3000};

// The engine this program started: asked to end, then waited for up to the grace.
void ask_engine_to_end(platform::ChildProcess& engine, std::chrono::milliseconds grace = kEngineStopGrace);

// Engines an earlier run left, recognised by their command line as kill_sidecars_of
// does (never a spared pid, nor this process or one of its ancestors): each asked to
// end, then waited for up to the grace, together.
void ask_earlier_engines_to_end(const SidecarIdentity& identity, std::span<const std::uint32_t> spared = {},
                                std::chrono::milliseconds grace = kEngineStopGrace);

}  // namespace vardel::runtime
