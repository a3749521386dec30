#pragma once
// On Linux the engine takes its routing back (its ip rules and routes, and nftables
// tables where it made any) only when it is asked to end: a kill leaves the rules in
// place, and they keep sending the machine's traffic to a table whose TUN interface is
// gone. So before the usual kill (stop_child_process, kill_sidecars_of) the engine is
// asked to end with SIGTERM and given a few seconds to do so. On Windows nothing can be
// asked (ask_process_to_end answers false), so the kill alone ends the engine there.
// What an engine that died by itself (or would not end) left of its routing is removed
// after every stop (tunnel_routing.hpp).
#include <chrono>
#include <cstdint>
#include <span>

#include "platform/child_process.hpp"
#include "runtime/process/process_identity.hpp"
#include "runtime/sidecar/sidecar.hpp"

namespace vardel::runtime {

inline constexpr std::chrono::milliseconds kEngineStopGrace{3000};

// The engine this program started: asked to end, then waited for up to the grace.
void ask_engine_to_end(platform::ChildProcess& engine, std::chrono::milliseconds grace = kEngineStopGrace);

// Engines an earlier run left, recognised by their command line as kill_sidecars_of
// does (never a spared pid, nor this process or one of its ancestors): each asked to
// end, then waited for up to the grace, together.
void ask_earlier_engines_to_end(const SidecarIdentity& identity, std::span<const std::uint32_t> spared = {},
                                std::chrono::milliseconds grace = kEngineStopGrace);

// Every stop of this run's engine: asked to end first (kEngineStopGrace), then the
// steps, then remove_engine_leftover_routing.
void stop_engine(RunningSidecar& engine, SidecarStop steps);

// Linux: remove_leftover_tunnel_routing with the marks our configuration hands the
// engine, giving an interface up to `settle` to go (after an engine of ours just
// ended). Call it only when no engine of ours runs. Nothing on Windows.
void remove_engine_leftover_routing(std::chrono::milliseconds settle = std::chrono::milliseconds(0));

}  // namespace vardel::runtime
