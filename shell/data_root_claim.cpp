/*
 * Makes one process the holder of a data root by locking a file in its runtime directory and
 * keeping that lock in the application state. Only the holder goes on to deal with what earlier
 * runs left behind.
 */
#include "shell/data_root_claim.hpp"

#include "platform/environment.hpp"
#include "runtime/shares/earlier_gateways.hpp"
#include "runtime/connection/earlier_run.hpp"
#include "shell/app_state.hpp"

namespace vardel::shell {

std::filesystem::path data_root_of(const std::filesystem::path& runtime_dir) { return runtime_dir.parent_path(); }

std::string data_root_in_use_message(const std::filesystem::path& runtime_dir) {
  return "another desktop-shell is already running on the data root " +
         platform::display_path(data_root_of(runtime_dir)) +
         "; only one may run on a data root at a time, so close that one first";
}

std::expected<void, std::string> claim_data_root(AppState& state, std::chrono::milliseconds wait) {
  const auto lock_path = state.paths.runtime_dir / kInstanceLockFile;
  auto lock = wait.count() > 0 ? platform::lock_file_within(lock_path, wait) : platform::try_lock_file(lock_path);
  if (!lock) {
    // Only a lock held elsewhere gets the "already running" message; other failures name the lock
    // file and their cause.
    if (lock.error().held_elsewhere) return std::unexpected(data_root_in_use_message(state.paths.runtime_dir));
    return std::unexpected("failed to lock " + platform::display_path(lock_path) + ": " + lock.error().cause);
  }
  state.data_root_lock = std::move(*lock);
  runtime::end_earlier_gateways(state.paths, state.resource_dir);
  // Without a guard the look is skipped and the claim still succeeds.
  if (auto guard = state.runtime.lock()) runtime::look_at_earlier_run(state.paths, state.resource_dir, **guard);
  return {};
}

}  // namespace vardel::shell
