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

#include "runtime/runtime_state.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

struct EarlierRunSidecars {
  std::optional<std::uint32_t> helper;  // named by "helper.pid" and still this data root's helper
  std::vector<std::uint32_t> engines;   // started with this data root's "tunnel.json"
};

// The sidecars of an earlier run that still run, each identity-checked.
EarlierRunSidecars earlier_run_sidecars(const store::StoragePaths& paths,
                                        const std::optional<std::filesystem::path>& resource_dir);

// The message that names them and what Disconnect will do; nothing when none runs.
std::optional<std::string> earlier_run_message(const EarlierRunSidecars& found);

// At start, under the runtime lock and before the first command: the message into the
// state when an earlier run's sidecars run; otherwise what a dead engine left of its
// routing is removed.
void look_at_earlier_run(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir,
                         RuntimeState& state);

}  // namespace vardel::runtime
