/*
 * Turns phases into their texts and collects the process ids of recorded sidecars that are still
 * running.
 */
#include "runtime/snapshot/runtime_state.hpp"

#include <array>

namespace vardel::runtime {

std::string_view to_string(ConnectionPhase phase) {
  // The order must match ConnectionPhase, whose value is the index; at() throws for a value
  // outside the five.
  static constexpr std::array<std::string_view, 5> kNames{"disconnected", "connecting", "connected", "disconnecting",
                                                          "error"};
  return kNames.at(static_cast<std::size_t>(phase));
}

namespace {
void add_if_running(std::vector<std::uint32_t>& pids, platform::ChildProcess& child) {
  // Only a definite "not exited" adds the id; a check that gives no answer leaves it out.
  auto exited = child.has_exited();
  if (exited && !*exited) pids.push_back(child.pid());
}
}  // namespace

std::vector<std::uint32_t> live_child_pids(RuntimeState& state) {
  std::vector<std::uint32_t> pids;
  if (state.helper) add_if_running(pids, state.helper->child);
  if (state.tunnel) add_if_running(pids, state.tunnel->child);
  for (auto& [id, share] : state.running_shares) add_if_running(pids, share.child);
  return pids;
}

}  // namespace vardel::runtime
