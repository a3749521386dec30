#pragma once
// Where the program keeps its files, and the six operations on the three record files.
// Every operation reads or writes its file whole; nothing is cached.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/records.hpp"

namespace vardel::store {

inline constexpr const char* kApplicationIdentifier = "app.vardel.desktop";

struct StoragePaths {
  std::filesystem::path config_dir;
  std::filesystem::path runtime_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path profiles_file;
  std::filesystem::path shares_file;
  std::filesystem::path settings_file;
};

// What the layout decision looks at, so that it can be exercised with any inputs.
struct StorageEnvironment {
  std::optional<std::string> portable_variable;  // VARDEL_PORTABLE, when set and valid text
  std::expected<std::filesystem::path, std::string> executable;
  std::function<std::expected<std::filesystem::path, std::string>()> roaming_folder;
  std::function<std::expected<std::filesystem::path, std::string>()> local_folder;
};

// The six paths for the data root (portable layout).
StoragePaths portable_paths(const std::filesystem::path& data_root);

// Creates the configuration, runtime and logs directories in that order (private to the
// user on Linux); "failed to create " + directory + ": " + cause on the first failure.
std::expected<void, std::string> create_storage_directories(const StoragePaths& paths);

// Decides the layout, computes the paths and creates the three directories.
std::expected<StoragePaths, std::string> resolve_storage_paths(const StorageEnvironment& environment);
// The same with the real process environment, executable and user folders.
std::expected<StoragePaths, std::string> resolve_storage_paths();

std::expected<std::vector<ClientProfile>, std::string> load_profiles(const StoragePaths& paths);
std::expected<void, std::string> save_profiles(const StoragePaths& paths, const std::vector<ClientProfile>& profiles);
std::expected<std::vector<SharedProxy>, std::string> load_shares(const StoragePaths& paths);
std::expected<void, std::string> save_shares(const StoragePaths& paths, const std::vector<SharedProxy>& shares);
std::expected<PersistedSettings, std::string> load_settings(const StoragePaths& paths);
std::expected<void, std::string> save_settings(const StoragePaths& paths, const PersistedSettings& settings);
// The same, but a file that already holds exactly the bytes it would write is not
// touched: a reconciliation that changes nothing costs no write and no flush.
std::expected<void, std::string> save_settings_if_changed(const StoragePaths& paths, const PersistedSettings& settings);

// The one lock around every read-modify-write of the record files in this process.
// Never take it while holding the runtime lock.
[[nodiscard]] std::unique_lock<std::mutex> lock_record_files();

}  // namespace vardel::store
