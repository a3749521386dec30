#pragma once
// What an earlier run of the program left running on this data root, looked at once
// when a run starts. A run that was killed while connected leaves its helper and its
// engine behind, and they go on carrying (in tunnel mode, capturing) the machine's
// traffic; the new run records neither, so it says so instead of showing a plain
// "disconnected". Nothing is ended here: Disconnect (or the next connect) ends them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/snapshot/runtime_state.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

// The sidecars of an earlier run that still run, each identity-checked.
EarlierRunSidecars earlier_run_sidecars(const store::StoragePaths& paths,
                                        const std::optional<std::filesystem::path>& resource_dir);

// The message that names them and what Disconnect will do; nothing when none runs.
std::optional<std::string> earlier_run_message(const EarlierRunSidecars& found);

// At start, under the runtime lock and before the first command: the message into the
// state when an earlier run's sidecars run (and they are watched from then on); when no
// engine of ours runs, what a dead one left of its routing is removed.
void look_at_earlier_run(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir,
                         RuntimeState& state);

// At each status refresh while the message speaks of an earlier run: when one of its
// sidecars has ended, the message says what still runs, or "Disconnected" once none
// does (and what an ended engine left of its routing is removed).
void follow_earlier_run(RuntimeState& state);

}  // namespace vardel::runtime
