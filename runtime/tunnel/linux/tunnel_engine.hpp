#pragma once
// Linux: the tunnel engine this program starts, and whether it passes its rights on.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/sidecar/sidecar_command.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

// The engine to start and what it gets from this program.
struct TunnelEngine {
  LaunchCommand command;
  // The engine gets this program's CAP_NET_ADMIN and CAP_NET_RAW (see tunnel_grant.hpp).
  bool pass_network_rights = false;
  // Why tunnel mode cannot start with it; nothing when it can.
  std::optional<std::string> refusal;
};

// The engine as the sidecar lookup finds it, with the decision of tunnel_grant.hpp on
// the facts read for it: where this program's rights came from, the file the command
// starts, who can change that file, and the exec rules. The error is the lookup's.
std::expected<TunnelEngine, std::string> tunnel_engine(const store::StoragePaths& paths,
                                                       const std::optional<std::filesystem::path>& resource_dir);

}  // namespace vardel::runtime
