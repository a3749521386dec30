/*
 * Turns the process environment into a directory layout and moves three JSON record files between
 * disk and typed records. Resolving picks either a root beside the executable or the per-user
 * folders, creates the directories, and yields the StoragePaths that the loads and saves take. A
 * load runs read, UTF-8 check, parse and typed decode, stopping at the first failure; a save
 * builds the whole text first and then hands it to the file writer. Loads and saves do not take
 * the record lock themselves, so a caller that reads, changes and writes back must hold it across
 * both calls.
 */
#include "store/storage.hpp"

#include <system_error>

#include "common/environment_flag.hpp"
#include "platform/environment.hpp"
#include "store/file_io.hpp"
#include "store/rules.hpp"
#include "common/utf8.hpp"

namespace vardel::store {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& path) { return platform::display_path(path); }

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// A bare file name has an empty parent path. Treating that as unknown keeps the portable root from
// becoming relative to the current directory.
std::optional<fs::path> executable_directory(const StorageEnvironment& environment) {
  if (!environment.executable) return std::nullopt;
  fs::path directory = environment.executable->parent_path();
  if (directory.empty()) return std::nullopt;
  return directory;
}

// The error_code overload reports failures without throwing, and a path that cannot be examined
// counts as absent.
bool exists_quietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

// Either marker beside the executable selects this layout, but the data always goes to
// "portable-data": with only "/opt/v/vardel-portable" present the root is "/opt/v/portable-data".
// When the executable's directory is unknown, even the flag has no effect and the standard layout
// applies.
std::optional<fs::path> portable_data_root(const StorageEnvironment& environment) {
  auto directory = executable_directory(environment);
  if (!directory) return std::nullopt;
  // VARDEL_PORTABLE reads as every other flag: trimmed, any case, 1/true/yes/on.
  bool forced = common::environment_flag_on(environment.portable_variable);
  if (forced || exists_quietly(*directory / "portable-data") || exists_quietly(*directory / "vardel-portable")) {
    return *directory / "portable-data";
  }
  return std::nullopt;
}

StoragePaths with_files(fs::path config, fs::path runtime, fs::path logs) {
  StoragePaths paths{std::move(config), std::move(runtime), std::move(logs), {}, {}, {}};
  // The parameters were moved from above, so the file paths must be built from paths.config_dir,
  // not from config.
  paths.profiles_file = paths.config_dir / "profiles.json";
  paths.shares_file = paths.config_dir / "shares.json";
  paths.settings_file = paths.config_dir / "settings.json";
  return paths;
}

// The user folders are looked up only here, so a portable start does not depend on them.
// Configuration goes under the roaming folder, runtime data and logs under the local one.
std::expected<StoragePaths, std::string> standard_paths(const StorageEnvironment& environment) {
  auto roaming = environment.roaming_folder();
  if (!roaming) return std::unexpected("failed to resolve config dir: " + roaming.error());
  auto local = environment.local_folder();
  if (!local) return std::unexpected("failed to resolve local data dir: " + local.error());
  fs::path local_root = *local / kApplicationIdentifier;
  return with_files(*roaming / kApplicationIdentifier, local_root / "runtime", local_root / "vardel-logs");
}

// Reads a record file as UTF-8 text; a missing file is `nullopt`. Bytes that are
// not UTF-8 fail the read, as they fail to be text at all.
std::expected<std::optional<std::string>, std::string> read_if_present(const fs::path& path) {
  if (!exists_quietly(path)) return std::optional<std::string>{};
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!common::is_valid_utf8(*text)) return std::unexpected(std::string(kNotUtf8));
  return std::optional<std::string>{std::move(*text)};
}

// An existing but empty file is a parse error, because empty text is not JSON; only a missing file
// counts as having no records.
std::expected<nlohmann::json, std::string> parse(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

template <class T, class Decode>
std::expected<std::vector<T>, std::string> load_list(const fs::path& path, Decode decode) {
  auto text = read_if_present(path);
  if (!text) return std::unexpected("failed to read " + display(path) + ": " + text.error());
  // Two layers are unwrapped here: the expected tells whether the read worked, the optional inside
  // it whether there was a file.
  if (!*text) return std::vector<T>{};
  auto json = parse(**text);
  if (!json) return std::unexpected("failed to parse " + display(path) + ": " + json.error());
  auto items = decode(*json);
  if (!items) return std::unexpected("failed to parse " + display(path) + ": " + items.error());
  return std::move(*items);
}

// dump throws on strings that are not valid UTF-8. Since this runs before any write, such a record
// leaves the stored file untouched.
std::expected<std::string, std::string> serialized(const fs::path& path, const Json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected("failed to serialize " + display(path) + ": " + error.what());
  }
}

std::expected<void, std::string> write_json_text(const fs::path& path, const std::string& text) {
  auto written = write_file_atomically(path, text);
  if (!written) return std::unexpected("failed to write " + display(path) + ": " + written.error());
  return {};
}

std::expected<void, std::string> save_json(const fs::path& path, const Json& value) {
  auto text = serialized(path, value);
  if (!text) return std::unexpected(text.error());
  return write_json_text(path, *text);
}

// A file that is missing, unreadable or holds other bytes is written; one that
// already holds exactly these bytes is left as it is.
std::expected<void, std::string> save_json_if_changed(const fs::path& path, const Json& value) {
  // Comparing bytes works because ordered_json keeps insertion order, so equal settings serialize
  // to equal text.
  auto text = serialized(path, value);
  if (!text) return std::unexpected(text.error());
  if (exists_quietly(path)) {
    // A failed read is not reported; it falls through to the write.
    if (auto current = read_whole_file(path); current && *current == *text) return {};
  }
  return write_json_text(path, *text);
}

}  // namespace

StoragePaths portable_paths(const fs::path& data_root) {
  return with_files(data_root / "config", data_root / "runtime", data_root / "vardel-logs");
}

// Stops at the first failure and leaves the directories already created in place.
std::expected<void, std::string> create_storage_directories(const StoragePaths& paths) {
  for (const fs::path* directory : {&paths.config_dir, &paths.runtime_dir, &paths.logs_dir}) {
    auto created = create_private_directories(*directory);
    if (!created) return std::unexpected("failed to create " + display(*directory) + ": " + created.error());
  }
  return {};
}

// There is no fallback between layouts: if the portable directories cannot be created, the error
// is returned and the standard paths are not tried.
std::expected<StoragePaths, std::string> resolve_storage_paths(const StorageEnvironment& environment) {
  auto data_root = portable_data_root(environment);
  auto paths = data_root ? std::expected<StoragePaths, std::string>(portable_paths(*data_root))
                         : standard_paths(environment);
  if (!paths) return paths;
  if (auto created = create_storage_directories(*paths); !created) return std::unexpected(created.error());
  return paths;
}

std::expected<StoragePaths, std::string> resolve_storage_paths() {
  StorageEnvironment environment{
      platform::environment_variable("VARDEL_PORTABLE"),
      platform::executable_path(),
      [] { return platform::user_folder(platform::UserFolder::roaming_app_data); },
      [] { return platform::user_folder(platform::UserFolder::local_app_data); },
  };
  return resolve_storage_paths(environment);
}

std::expected<std::vector<ClientProfile>, std::string> load_profiles(const StoragePaths& paths) {
  auto profiles = load_list<ClientProfile>(paths.profiles_file,
                                           [](const nlohmann::json& v) { return decode_profile_list(v); });
  if (profiles) {
    // Repairs apply to the loaded copies only; the file changes at the next save. A stored
    // http_port of 0 comes back as 28167, and a max_batch_bytes of 65536 as 0.
    for (auto& profile : *profiles) normalize_profile(profile);
  }
  return profiles;
}

std::expected<void, std::string> save_profiles(const StoragePaths& paths, const std::vector<ClientProfile>& profiles) {
  return save_json(paths.profiles_file, to_json(profiles));
}

std::expected<std::vector<SharedProxy>, std::string> load_shares(const StoragePaths& paths) {
  return load_list<SharedProxy>(paths.shares_file, [](const nlohmann::json& v) { return decode_share_list(v); });
}

std::expected<void, std::string> save_shares(const StoragePaths& paths, const std::vector<SharedProxy>& shares) {
  return save_json(paths.shares_file, to_json(shares));
}

std::expected<PersistedSettings, std::string> load_settings(const StoragePaths& paths) {
  auto text = read_if_present(paths.settings_file);
  if (!text) return std::unexpected("failed to read settings: " + text.error());
  // A first run has no file and gets the defaults: no selected profile and proxy mode.
  if (!*text) return PersistedSettings{};
  auto json = parse(**text);
  if (!json) return std::unexpected("failed to parse settings: " + json.error());
  auto settings = decode_settings(*json);
  if (!settings) return std::unexpected("failed to parse settings: " + settings.error());
  return settings;
}

std::expected<void, std::string> save_settings(const StoragePaths& paths, const PersistedSettings& settings) {
  return save_json(paths.settings_file, to_json(settings));
}

std::expected<void, std::string> save_settings_if_changed(const StoragePaths& paths, const PersistedSettings& settings) {
  return save_json_if_changed(paths.settings_file, to_json(settings));
}

// The static mutex is created once, even with concurrent first calls, and the returned lock
// releases it when destroyed. The mutex is not recursive, so a thread already holding the lock
// must not call this again.
std::unique_lock<std::mutex> lock_record_files() {
  static std::mutex record_files;
  return std::unique_lock<std::mutex>(record_files);
}

}  // namespace vardel::store
