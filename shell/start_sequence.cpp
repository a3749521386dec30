/*
 * Runs the steps of a start in a fixed order; the first failure goes to steps.fail, whose result
 * becomes the exit status. The claim of the data root happens either here, before serving, or
 * inside serve through Started::claim.
 */
#include "shell/start_sequence.hpp"

#include "platform/allocator.hpp"
#include "shell/app_state.hpp"
#include "shell/data_root_claim.hpp"
#include "shell/page_server/handover.hpp"
#include "shell/worker_pool.hpp"

namespace vardel::shell {

namespace {

std::expected<void, std::string> claim_and_repair(const StartSteps& steps, AppState& state) {
  // The repair runs only once the claim succeeded, so a start that was refused the data root
  // repairs nothing.
  if (auto claimed = claim_data_root(state, steps.claim_wait); !claimed) return claimed;
  if (steps.repair_at_start) steps.repair_at_start(state);
  return {};
}

}  // namespace

int run_start_sequence(const StartSteps& steps) {
  if (steps.settle_rights) {
    if (auto settled = steps.settle_rights(); !settled) return steps.fail(settled.error());
  }
  // Every command call of this process, from any transport, runs on this pool.
  platform::bound_allocator_arenas();
  WorkerPool workers;
  if (steps.prepare) {
    if (auto prepared = steps.prepare(); !prepared) return steps.fail(prepared.error());
  }
  auto state = setup_app_state(steps.resource_dir);
  if (!state) return steps.fail(state.error());
  if (steps.program != StartProgram::stdio) {
    // Three outcomes: an error ends the start, true means the link was handed over and this
    // process exits with 0, and false goes on to serve.
    const auto handed = page_server::hand_over((*state)->paths.runtime_dir, steps.link);
    if (!handed) return steps.fail(handed.error());
    if (*handed) return 0;
  }
  if (steps.before_claim) {
    if (auto ready = steps.before_claim(); !ready) return steps.fail(ready.error());
  }
  // Refers to the pool and, through the claim, to steps, so serve must not keep it past its own
  // return.
  Started started{*state, workers, {}};
  if (steps.claim_when_serving) {
    started.claim = [&steps, state = *state] {
      auto claimed = claim_and_repair(steps, *state);
      // The status from fail is dropped here: serve sees only false and returns its own.
      if (!claimed) steps.fail(claimed.error());
      return claimed.has_value();
    };
  } else if (auto claimed = claim_and_repair(steps, **state); !claimed) {
    return steps.fail(claimed.error());
  }
  return steps.serve(started);
}

}  // namespace vardel::shell
