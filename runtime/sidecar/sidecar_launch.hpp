#pragma once
// Starts a sidecar without a console window, its output appended to its log file.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/child_process.hpp"
#include "runtime/sidecar/sidecar_command.hpp"

namespace vardel::runtime {

// What a sidecar may do beyond an ordinary program.
enum class SidecarPrivileges {
  none,
  // Linux: the tunnel engine gets the CAP_NET_ADMIN (and CAP_NET_RAW) this program
  // holds, in its ambient set; no other sidecar does.
  network_rights,
};

// Standard input on the null device, standard output and error appended to the log
// (created with its directory when missing), and VARDEL_STDERR_ALREADY_LOGGED=1 added
// to this program's environment. The program "py" gets "-3" before the arguments.
std::expected<platform::ChildProcess, std::string> launch_sidecar(
    const LaunchCommand& command, const std::filesystem::path& log_path,
    SidecarPrivileges privileges = SidecarPrivileges::none);

}  // namespace vardel::runtime
