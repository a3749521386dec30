/*
 * Ends tunnel engines gently by asking first and polling until they are gone or the grace runs
 * out. Neither asking function reports a timeout, so a kill must still follow; stop_engine
 * arranges that through stop_sidecar and then clears leftover routing.
 */
#include "runtime/tunnel/engine_stop.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/process_signal.hpp"
#include "platform/processes.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/tunnel/tunnel.hpp"

namespace vardel::runtime {

namespace {

constexpr std::chrono::milliseconds kPoll{50};
// How long the interface of an engine that just ended may take to go.
constexpr std::chrono::milliseconds kInterfaceSettle{1000};

template <typename Ended>
void wait_until(Ended ended, std::chrono::milliseconds grace) {
  // The condition is tested before each sleep, so an engine already gone costs no delay, while a
  // stubborn one can overrun the grace by about one 50 ms poll.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
}

}  // namespace

void ask_engine_to_end(platform::ChildProcess& engine, std::chrono::milliseconds grace) {
  auto ended = engine.has_exited();
  // A state that cannot be read counts as ended, here and in the wait below.
  if (!ended || *ended) return;
  if (!platform::ask_process_to_end(engine.pid())) return;
  wait_until(
      [&] {
        auto now = engine.has_exited();
        return !now || *now;
      },
      grace);
}

void ask_earlier_engines_to_end(const SidecarIdentity& identity, std::span<const std::uint32_t> spared,
                                std::chrono::milliseconds grace) {
  const auto lineage = platform::own_process_lineage();
  std::vector<std::uint32_t> asked;
  for (std::uint32_t pid : running_sidecars_of(identity)) {
    if (std::find(spared.begin(), spared.end(), pid) != spared.end() || !tree_kill_allowed(pid, lineage)) continue;
    if (platform::ask_process_to_end(pid)) asked.push_back(pid);
  }
  if (asked.empty()) return;
  // One deadline covers them all: three stubborn engines cost 3 s by default, not 9.
  wait_until([&] { return std::none_of(asked.begin(), asked.end(), platform::process_running); }, grace);
}

void stop_engine(RunningSidecar& engine, SidecarStop steps) {
  // These two overwrite whatever the caller put in its copy of the steps.
  steps.ask_first = kEngineStopGrace;
  steps.stop_child = true;
  stop_sidecar(engine, steps);
  // Must stay after stop_sidecar, since routing may be removed only once no engine of ours runs.
  remove_engine_leftover_routing(kInterfaceSettle);
}

}  // namespace vardel::runtime
