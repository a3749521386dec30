/*
 * Builds the shared application state either from storage paths it resolves itself or from paths
 * the caller fixes, whose directories are created first. In both cases a storage failure returns
 * its error text before a state object exists.
 */
#include "shell/app_state.hpp"

namespace vardel::shell {

std::expected<std::shared_ptr<AppState>, std::string> setup_app_state(
    std::optional<std::filesystem::path> resource_dir) {
  auto paths = store::resolve_storage_paths();
  if (!paths) return std::unexpected(paths.error());
  auto state = std::make_shared<AppState>();
  state->paths = std::move(*paths);
  state->resource_dir = std::move(resource_dir);
  return state;
}

std::expected<std::shared_ptr<AppState>, std::string> make_app_state(
    store::StoragePaths paths, std::optional<std::filesystem::path> resource_dir) {
  if (auto created = store::create_storage_directories(paths); !created) return std::unexpected(created.error());
  auto state = std::make_shared<AppState>();
  state->paths = std::move(paths);
  state->resource_dir = std::move(resource_dir);
  return state;
}

}  // namespace vardel::shell
