#pragma once
// The one shared state object: created by the setup step, handed to every command.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_lock.hpp"
#include "runtime/snapshot/runtime_lock.hpp"
#include "store/storage.hpp"

namespace vardel::shell {

struct AppState {
  store::StoragePaths paths;
  std::optional<std::filesystem::path> resource_dir;
  runtime::RuntimeLock runtime;  // RuntimeState behind the runtime lock
  // The data root's lock, once claim_data_root took it: held while the state lives.
  std::optional<platform::FileLock> data_root_lock;
};

// Resolves the storage paths (creating the directories) and creates the empty runtime state.
std::expected<std::shared_ptr<AppState>, std::string> setup_app_state(
    std::optional<std::filesystem::path> resource_dir);

// The same for fixed paths (directories are created); for tests and tools.
std::expected<std::shared_ptr<AppState>, std::string> make_app_state(
    store::StoragePaths paths, std::optional<std::filesystem::path> resource_dir);

}  // namespace vardel::shell
