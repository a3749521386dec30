/*
 * Starting a sidecar runs in a fixed order: the log's directory, the log file, a second handle to
 * it, and the child process last. A failed step returns its own text at once, so no child is
 * started without a log to write to. On success the caller receives the child process.
 */
#include "runtime/sidecar/sidecar_launch.hpp"

#include <system_error>

#include "platform/environment.hpp"

namespace vardel::runtime {

std::expected<platform::ChildProcess, std::string> launch_sidecar(const LaunchCommand& command,
                                                                  const std::filesystem::path& log_path,
                                                                  SidecarPrivileges privileges) {
  std::filesystem::path log_dir = log_path.parent_path();
  if (!log_dir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(log_dir, error);
    if (error) return std::unexpected("failed to create " + platform::display_path(log_dir) + ": " + error.message());
  }
  auto output = platform::OutputFile::open_for_append(log_path);
  if (!output) return std::unexpected("failed to open " + platform::display_path(log_path) + ": " + output.error());
  auto error_output = output->duplicate();
  if (!error_output) return std::unexpected("failed to clone log handle: " + error_output.error());

  std::string program = platform::display_path(command.program);
  platform::SpawnRequest launch;
  launch.program = program;
  // The switch has to stand ahead of the script, as in "py -3 script.py --config file"; behind it,
  // the script would receive it as an argument.
  if (command.program == "py") launch.arguments.push_back("-3");
  launch.arguments.insert(launch.arguments.end(), command.arguments.begin(), command.arguments.end());
  launch.working_directory = command.working_directory;
  launch.added_environment = {{"VARDEL_STDERR_ALREADY_LOGGED", "1"}};
  // The request only points at these two local handles, so both must stay alive until spawn_child
  // returns.
  launch.standard_output = &*output;
  launch.standard_error = &*error_output;
  launch.pass_network_rights = privileges == SidecarPrivileges::network_rights;
  auto child = platform::spawn_child(launch);
  if (!child) return std::unexpected("failed to start " + program + ": " + child.error());
  return std::move(*child);
}

}  // namespace vardel::runtime
