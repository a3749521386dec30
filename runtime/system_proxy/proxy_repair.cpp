/*
 * Undoes a leftover proxy switch at start. The backup file is the sign that settings are still
 * switched, and a live recorded helper is the reason to leave them so; otherwise the restore runs
 * and its outcome goes to the helper's log.
 */
#include "runtime/system_proxy/proxy_repair.hpp"

#include <fstream>

#include "platform/processes.hpp"
#include "runtime/connection/helper_config.hpp"
#include "runtime/process/process_identity.hpp"
#include "runtime/sidecar/sidecar.hpp"
#include "runtime/sidecar/sidecar_command.hpp"
#include "runtime/system_proxy/system_proxy.hpp"

namespace vardel::runtime {

namespace {

// A log that cannot be opened loses the line silently and does not change the repair's result.
void append_line(const std::filesystem::path& log, std::string_view line) {
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << line << '\n';
}

}  // namespace

bool recorded_helper_alive(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir) {
  const HelperFiles files = helper_files(paths.runtime_dir, paths.logs_dir);
  auto pid = read_pid_file(files.pid);
  if (!pid) return false;
  const auto identity = sidecar_identity(paths.runtime_dir, resource_dir, SidecarKind::helper, files.config);
  // The pid alone proves nothing, since the system may have reused it, so the process facts must
  // also match the identity built from this data root's config.
  return judge_sidecar_process(platform::process_facts(*pid), identity) == RecordedProcess::ours;
}

ProxyRepair repair_system_proxy(const store::StoragePaths& paths,
                                const std::optional<std::filesystem::path>& resource_dir) {
  if (!system_proxy_backup_exists(paths.runtime_dir)) return ProxyRepair::nothing_to_repair;
  // Must come before the restore, which would otherwise take the proxy settings away from a helper
  // still serving them.
  if (recorded_helper_alive(paths, resource_dir)) return ProxyRepair::helper_alive;
  const auto log = helper_files(paths.runtime_dir, paths.logs_dir).log;
  if (auto restored = restore_system_proxy(paths.runtime_dir); !restored) {
    append_line(log, std::string(kProxyRepairFailedLine) + restored.error());
    return ProxyRepair::failed;
  }
  append_line(log, kProxyRepairedLine);
  return ProxyRepair::restored;
}

}  // namespace vardel::runtime
