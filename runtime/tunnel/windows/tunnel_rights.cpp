#include "platform/processes.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "runtime/tunnel/tunnel_rights.hpp"

namespace vardel::runtime {

std::optional<std::string> tunnel_mode_refusal(const store::StoragePaths& paths,
                                               const std::optional<std::filesystem::path>& resource_dir) {
  (void)paths;
  (void)resource_dir;
  if (platform::is_elevated({})) return std::nullopt;
  return std::string(kTunnelElevationRequiredMessage);
}

}  // namespace vardel::runtime
