#pragma once
// Share gateways an earlier run of the program left serving. A gateway leads a process
// group of its own, so it outlives a program that was closed or killed while the share
// ran, and keeps serving the configuration (and the password) it was started with.
// These steps find such gateways and end them; only the process that holds the data
// root's lock may run them, since the gateways of a live program look the same.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/storage.hpp"

namespace vardel::runtime {

// The share id whose configuration file the arguments hand to a gateway: the option
// "--config" followed by config_prefix + ID + ".json", the prefix being the runtime
// directory's "share-" as this program passes paths (display form). The id holds no
// path separator. Nothing when the arguments name no such file.
std::optional<std::string> share_id_named_by(std::span<const std::string> arguments, std::string_view config_prefix);

// The id of a share pid file's name ("share-ID.pid"); nothing for any other name.
std::optional<std::string> share_id_of_pid_file(std::string_view file_name);

// Ends what still serves the share for an earlier run, sparing the given pids (this
// run's own children and what they started):
// - on Linux every process whose command line hands it the share's configuration file;
// - the process the share's pid file names, when it is still that share's gateway (the
//   identity check of kill_recorded_process). The pid file goes once nothing it names
//   runs any more.
void end_earlier_gateway(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir,
                         std::string_view share_id, std::span<const std::uint32_t> spared = {});

// The same for every share of this data root: on Linux every process whose command
// line names a share configuration file in the runtime directory, and every share pid
// file there (whether or not the share is still in the records).
void end_earlier_gateways(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir,
                          std::span<const std::uint32_t> spared = {});

}  // namespace vardel::runtime
