#include "platform/processes.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "runtime/tunnel/tunnel_rights.hpp"

namespace vardel::runtime {

namespace {

// The connect answer when this process may not create the adapter.
constexpr std::string_view kTunnelElevationRequiredMessage =
    "Tunnel mode requires Administrator on Windows. Reopen Vardel as Administrator to create the TUN interface.";

}  // namespace

std::optional<std::string> tunnel_mode_refusal(const store::StoragePaths& paths,
                                               const std::optional<std::filesystem::path>& resource_dir) {
  (void)paths;
  (void)resource_dir;
  if (platform::is_elevated({})) return std::nullopt;
  return std::string(kTunnelElevationRequiredMessage);
}

}  // namespace vardel::runtime
