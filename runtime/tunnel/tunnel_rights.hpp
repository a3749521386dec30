#pragma once
// Whether tunnel mode may start, asked before anything of a connection starts.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/sidecar/sidecar_command.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

// The connect answer when the engine cannot create the TUN interface; nothing when it
// can.
//   Windows: is_elevated, else "Tunnel mode requires Administrator on Windows. ...".
//   Linux: the engine as the sidecar lookup finds it. No engine there: the lookup's
//   own failure, or "failed to start " + program + ": " + the cause when the named
//   program does not exist. Otherwise tunnel_engine's refusal.
std::optional<std::string> tunnel_mode_refusal(const store::StoragePaths& paths,
                                               const std::optional<std::filesystem::path>& resource_dir);

// The Linux refusal, naming the one command that grants the right to the engine file:
// "Tunnel mode needs the CAP_NET_ADMIN capability on Linux. Grant it once with: sudo
// setcap cap_net_admin,cap_net_raw+ep '<engine path>' — or restart Vardel as root."
std::string tunnel_capability_refusal(std::string_view engine_path);

}  // namespace vardel::runtime
