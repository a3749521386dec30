/*
 * Runs the uninstaller's step in a fixed order, set up the state, claim the data root, lock the
 * runtime, stop it, and returns the first error.
 */
#include "shell/windows/uninstall_step.hpp"

#include "runtime/connection/connection.hpp"
#include "shell/app_state.hpp"
#include "shell/data_root_claim.hpp"

namespace vardel::shell::windows {

std::expected<void, std::string> end_for_uninstall(const std::optional<std::filesystem::path>& resource_dir) {
  auto state = setup_app_state(resource_dir);
  if (!state) return std::unexpected(state.error());
  // The claim ends the gateways an earlier run left serving.
  if (auto claimed = claim_data_root(**state); !claimed) return std::unexpected(claimed.error());
  // The lock stays held in this local until stop_runtime has returned.
  auto runtime = (*state)->runtime.lock();
  if (!runtime) return std::unexpected(runtime.error());
  runtime::stop_runtime((*state)->paths, (*state)->resource_dir, **runtime);
  return {};
}

}  // namespace vardel::shell::windows
