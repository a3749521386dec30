#pragma once
// The /proc files of a Linux process, read as they are (see platform/proc_text.hpp
// for their readers), and the process-group kill under kill_process_tree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vardel::platform {

// The raw contents of /proc/PID/stat and /proc/PID/cmdline (arguments each ended by
// a NUL byte); nothing when the process is gone or the file cannot be read.
std::optional<std::string> process_stat_text(std::uint32_t pid);
std::optional<std::string> process_command_line(std::uint32_t pid);
// Every process id in /proc, ascending.
std::vector<std::uint32_t> running_process_ids();

// Kills (SIGKILL) every member of the process group whose id is pid.
void kill_process_group(std::uint32_t pid);

}  // namespace vardel::platform
