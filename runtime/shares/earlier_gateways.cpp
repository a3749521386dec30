#include "runtime/shares/earlier_gateways.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/quiet_removal.hpp"
#include "platform/environment.hpp"
#include "platform/processes.hpp"
#include "runtime/process/process_identity.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/shares/shares.hpp"
#include "runtime/sidecar/sidecar.hpp"
#include "runtime/sidecar/sidecar_command.hpp"
#include "runtime/this_system.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSharePrefix = "share-";
constexpr std::string_view kConfigSuffix = ".json";
constexpr std::string_view kPidSuffix = ".pid";

// The ID of PREFIX + ID + SUFFIX, when ID is not empty and holds no path separator.
std::optional<std::string> id_between(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (text.size() <= prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view id = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (id.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

bool is_spared(std::span<const std::uint32_t> spared, std::uint32_t pid) {
  return std::find(spared.begin(), spared.end(), pid) != spared.end();
}

// The share's pid file: its process is ended when it is still the share's gateway. The
// file goes, unless the process it names outlived the attempt (the kill failed, or
// nothing could be learnt about it): the next attempt reads it again.
void end_recorded_gateway(const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
                          std::string_view share_id, std::span<const std::uint32_t> spared) {
  const fs::path pid_file = share_pid_path(paths, share_id);
  std::error_code error;
  if (!fs::exists(pid_file, error)) return;
  const auto pid = read_pid_file(pid_file);
  if (pid && is_spared(spared, *pid)) return;  // this run's own gateway
  const SidecarIdentity identity =
      sidecar_identity(paths.runtime_dir, resource_dir, SidecarKind::gateway, share_config_path(paths, share_id));
  stop_sidecar(pid_file, identity,
               {.stop_child = false, .end_recorded = true, .pid_file = PidFileAfterStop::remove_once_ended});
}

// Ends every process, apart from the spared ones, whose command line hands it a share
// configuration of this runtime directory that `wanted` accepts.
template <class Wanted>
void end_gateways_by_command_line(const store::StoragePaths& paths, std::span<const std::uint32_t> spared,
                                  Wanted wanted) {
  const std::string prefix = platform::display_path(paths.runtime_dir / std::string(kSharePrefix));
  for (const auto& process : platform::listed_processes()) {
    if (is_spared(spared, process.pid)) continue;
    auto arguments = platform::process_arguments(process.pid);
    if (!arguments) continue;
    auto id = share_id_named_by(*arguments, prefix);
    if (id && wanted(*id)) kill_process_tree(process.pid);
  }
}

// What the runtime's own children started is theirs too.
std::vector<std::uint32_t> with_descendants(std::span<const std::uint32_t> spared) {
  std::vector<std::uint32_t> all(spared.begin(), spared.end());
  for (std::uint32_t pid : spared) {
    auto descendants = platform::process_descendants(pid);
    all.insert(all.end(), descendants.begin(), descendants.end());
  }
  return all;
}

}  // namespace

std::optional<std::string> share_id_named_by(std::span<const std::string> arguments, std::string_view config_prefix) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] != "--config") continue;
    if (auto id = id_between(arguments[i + 1], config_prefix, kConfigSuffix)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> share_id_of_pid_file(std::string_view file_name) {
  return id_between(file_name, kSharePrefix, kPidSuffix);
}

void end_earlier_gateway(const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
                         std::string_view share_id, std::span<const std::uint32_t> spared) {
  const auto own = with_descendants(spared);
  if (kGatewaysKnownByCommandLine) {
    end_gateways_by_command_line(paths, own, [&](const std::string& id) { return id == share_id; });
  }
  end_recorded_gateway(paths, resource_dir, share_id, own);
}

void end_earlier_gateways(const store::StoragePaths& paths, const std::optional<fs::path>& resource_dir,
                          std::span<const std::uint32_t> spared) {
  const auto own = with_descendants(spared);
  if (kGatewaysKnownByCommandLine) end_gateways_by_command_line(paths, own, [](const std::string&) { return true; });
  std::vector<std::string> recorded;
  std::error_code error;
  for (fs::directory_iterator it(paths.runtime_dir, error), end; !error && it != end; it.increment(error)) {
    if (auto id = share_id_of_pid_file(platform::display_path(it->path().filename()))) {
      recorded.push_back(std::move(*id));
    }
  }
  for (const auto& id : recorded) end_recorded_gateway(paths, resource_dir, id, own);
}

}  // namespace vardel::runtime
