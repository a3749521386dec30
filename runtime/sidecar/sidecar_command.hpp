#pragma once
// Which program runs a sidecar, and with which command line.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process/process_identity.hpp"
#include "runtime/sidecar/sidecar_kind.hpp"

namespace vardel::runtime {

struct LaunchCommand {
  // A bare name is looked up through the system search path when started.
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Nothing: the child inherits this program's directory.
  std::optional<std::filesystem::path> working_directory;

  bool operator==(const LaunchCommand&) const = default;
};

// Where sidecars are looked for besides the environment.
struct SidecarLayout {
  std::filesystem::path runtime_dir;
  std::optional<std::filesystem::path> resource_dir;
  // The running executable's directory; nothing when it cannot be determined.
  std::optional<std::filesystem::path> executable_dir;
  // The checkout and build tree this program was built from (source mode).
  std::filesystem::path source_root;
  std::filesystem::path build_root;
  // False in a packaged build: nothing found means the user must name or install the program.
  bool source_mode = true;
};

// The layout of this program: its executable's directory and the checkout and
// build tree fixed in at build time.
SidecarLayout sidecar_layout(const std::filesystem::path& runtime_dir,
                             const std::optional<std::filesystem::path>& resource_dir);

// The sidecar's file name: base name plus ".exe" on Windows.
std::string sidecar_file_name(SidecarKind kind);

// Where the lookup below found a sidecar's program.
enum class SidecarSource {
  environment,      // the kind's environment variable names it (a bare name: PATH finds it)
  installed,        // one of the installed candidates
  source_checkout,  // the checkout's source form
};

struct ResolvedSidecar {
  LaunchCommand command;
  SidecarSource source = SidecarSource::environment;
};

// Resolves the kind to a command that reads config_path:
// the program named by the kind's environment variable, else the first installed
// candidate, else the checkout's source form (or, without source mode, an error
// that names the variable and the folders searched).
std::expected<ResolvedSidecar, std::string> resolve_sidecar(const SidecarLayout& layout, SidecarKind kind,
                                                            const std::filesystem::path& config_path);
// The command alone.
std::expected<LaunchCommand, std::string> resolve_sidecar_command(const SidecarLayout& layout, SidecarKind kind,
                                                                  const std::filesystem::path& config_path);
std::expected<LaunchCommand, std::string> resolve_sidecar_command(
    const std::filesystem::path& runtime_dir, const std::optional<std::filesystem::path>& resource_dir,
    SidecarKind kind, const std::filesystem::path& config_path);

// How a sidecar of the kind started with config_path is recognised later: the
// configuration option and path it is given, and the image name of the program the
// lookup above resolves (source mode: the program it starts). Nothing is started.
SidecarIdentity sidecar_identity(const SidecarLayout& layout, SidecarKind kind,
                                 const std::filesystem::path& config_path);
SidecarIdentity sidecar_identity(const std::filesystem::path& runtime_dir,
                                 const std::optional<std::filesystem::path>& resource_dir, SidecarKind kind,
                                 const std::filesystem::path& config_path);

}  // namespace vardel::runtime
