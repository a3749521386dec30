/*
 * Turns a sidecar kind into the command line that runs it, and into the identity by which that
 * process is recognised later. resolve_sidecar tries the kind's environment variable, then the
 * installed candidates in order, then, if the layout allows it, the source checkout.
 * sidecar_identity repeats the first two steps through the same named_or_installed, so that launch
 * and recognition agree on the program. The layout is passed in and carries the folders and the
 * source mode switch; sidecar_layout fills it for the running program. Failures come back as text
 * meant for the user.
 */
#include "runtime/sidecar/sidecar_command.hpp"

#include <algorithm>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/processes.hpp"
#include "runtime/sidecar/sidecar_places.hpp"
#include "runtime/this_system.hpp"

#ifndef VARDEL_SOURCE_ROOT
#define VARDEL_SOURCE_ROOT ""
#endif
#ifndef VARDEL_BUILD_ROOT
#define VARDEL_BUILD_ROOT ""
#endif
// Packaged builds leave source mode out, and with it every path of the build machine.
#ifndef VARDEL_SOURCE_MODE
#define VARDEL_SOURCE_MODE 1
#endif

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;

// The desktop application's own sources, relative to the checkout.
constexpr const char* kApplicationSourceDir = "shell";

// The variable found here is both read by the lookup and quoted in the not_installed message. The
// return after the switch covers a value outside the enumeration.
const char* environment_variable_for(SidecarKind kind) {
  switch (kind) {
    case SidecarKind::helper:
      return "VARDEL_HELPER_BIN";
    case SidecarKind::engine:
      return "VARDEL_TUNNEL_BIN";
    case SidecarKind::gateway:
      return "VARDEL_GATEWAY_BIN";
  }
  return "VARDEL_HELPER_BIN";
}

// Environment values are UTF-8 text; the path must not pass through a code page.
fs::path path_from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Order is precedence, since the first entry that exists wins: the resource folder comes before
// the executable's own. On Linux an executable in /usr/bin also adds /usr/lib/vardel, ahead of
// /usr/bin itself. A folder the layout lacks adds nothing, so the list can be empty.
std::vector<fs::path> installed_candidates(const SidecarLayout& layout, const std::string& file) {
  std::vector<fs::path> candidates;
  if (layout.resource_dir) {
    candidates.push_back(*layout.resource_dir / kSystemName / file);
    candidates.push_back(*layout.resource_dir / file);
    candidates.push_back(*layout.resource_dir / "sidecars" / kSystemName / file);
  }
  if (layout.executable_dir) {
    candidates.push_back(*layout.executable_dir / "sidecars" / kSystemName / file);
    add_prefix_candidate(*layout.executable_dir, file, candidates);
    candidates.push_back(*layout.executable_dir / file);
  }
  return candidates;
}

}  // namespace

// The error_code overload answers false when the path cannot be examined, so an unreadable folder
// counts as a miss and the search goes on instead of throwing.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Keeps the order of first appearance and names each folder once. On Linux, with resource_dir and
// executable_dir both /app, the five candidates lie in three folders, and only those three are
// listed.
std::string searched_folders(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> folders;
  std::string text;
  for (const fs::path& candidate : candidates) {
    fs::path folder = candidate.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    folders.push_back(folder);
    text += (text.empty() ? "" : ", ") + platform::display_path(folder);
  }
  return text;
}

namespace {

std::string not_installed(const char* variable, const std::string& file, const std::vector<fs::path>& candidates) {
  return file + " was not found: set " + variable + " to the program's path, or install " + file +
         " in one of the folders searched (" + searched_folders(candidates) + ")";
}

// The engine gets its configuration through -c, which sidecar_identity repeats as config_flag; the
// two must change together.
std::vector<std::string> tunnel_arguments(const fs::path& config_path, const fs::path& data_dir) {
  return {"run", "-c", platform::display_path(config_path), "-D", platform::display_path(data_dir),
          "--disable-color"};
}

// Used for named and installed programs alike. The engine takes its own arguments and a data
// folder under runtime_dir, while the other kinds take only --config. No working directory is set.
LaunchCommand program_command(fs::path program, SidecarKind kind, const SidecarLayout& layout,
                              const fs::path& config_path) {
  if (kind == SidecarKind::engine) {
    return {std::move(program), tunnel_arguments(config_path, layout.runtime_dir / "tunnel-data"), std::nullopt};
  }
  return {std::move(program), {"--config", platform::display_path(config_path)}, std::nullopt};
}

// The engine is not built from the checkout; a ready program must already lie in its resources
// folder.
std::expected<LaunchCommand, std::string> source_tunnel(const SidecarLayout& layout, const fs::path& root,
                                                        const std::string& file, const fs::path& config_path) {
  fs::path app_dir = root / kApplicationSourceDir;
  fs::path program = app_dir / "resources" / "sidecars" / kSystemName / file;
  if (!entry_exists(program)) {
    auto searched = installed_candidates(layout, file);
    // The checkout's own place is added to the installed ones, so the error lists every folder
    // that was tried.
    searched.push_back(program);
    return std::unexpected(no_engine_in_checkout(file, searched));
  }
  // Here the data folder belongs to the checkout, not to runtime_dir as for an installed engine.
  // It is created before the command is returned; a folder that already exists is not an error.
  fs::path data_dir = app_dir / "target" / "tunnel-runtime";
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return std::unexpected("failed to create " + platform::display_path(data_dir) + ": " + error.message());
  return LaunchCommand{program, tunnel_arguments(config_path, data_dir), std::nullopt};
}

std::expected<LaunchCommand, std::string> source_helper(const fs::path& root, const fs::path& config_path) {
  fs::path module_dir = root / "helper-agent";
  if (!entry_exists(module_dir / "go.mod")) return std::unexpected("Go helper source is missing from helper-agent");
  // Running go once beforehand turns a missing or failing toolchain into this message rather than
  // a launch error later.
  auto go = platform::run_tool("go", {"version"}, platform::ToolOutput::discard);
  if (!go || go->exit_code != 0) return std::unexpected("Go is required to run the Vardel helper from source");
  // "go run ." builds the package in the current directory, so the child has to start in
  // module_dir.
  return LaunchCommand{
      "go", {"run", ".", "--config", platform::display_path(config_path), "--mode", "helper"}, module_dir};
}

// checkout_gateway comes from the platform's own file and answers nothing when it has no program
// to offer, which becomes the error here.
std::expected<LaunchCommand, std::string> source_gateway(const SidecarLayout& layout, const fs::path& root,
                                                         const std::string& file, const fs::path& config_path) {
  if (auto gateway = checkout_gateway(layout, root, file, config_path)) return std::move(*gateway);
  return std::unexpected("no runtime binary or source script found for " + file);
}

std::expected<LaunchCommand, std::string> source_mode(const SidecarLayout& layout, SidecarKind kind,
                                                      const std::string& file, const fs::path& config_path) {
  std::error_code error;
  // canonical needs an existing path, so a checkout that was moved or deleted is reported here,
  // before any kind's own lookup.
  fs::path root = layout.source_root.empty() ? fs::path() : fs::canonical(fs::absolute(layout.source_root), error);
  // With an empty root canonical is never called and error stays clear, so it is set by hand to
  // reach the same return.
  if (layout.source_root.empty() && !error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) return std::unexpected("failed to resolve repo root: " + error.message());
  switch (kind) {
    case SidecarKind::engine:
      return source_tunnel(layout, root, file, config_path);
    case SidecarKind::helper:
      return source_helper(root, config_path);
    case SidecarKind::gateway:
      break;
  }
  // The gateway leaves the switch to arrive here, as would a value outside the enumeration.
  return source_gateway(layout, root, file, config_path);
}

}  // namespace

SidecarLayout sidecar_layout(const fs::path& runtime_dir, const std::optional<fs::path>& resource_dir) {
  SidecarLayout layout;
  layout.runtime_dir = runtime_dir;
  layout.resource_dir = resource_dir;
  // When the executable's path is unknown, executable_dir stays unset and installed_candidates
  // skips its entries.
  if (auto executable = platform::executable_path(); executable && executable->has_parent_path()) {
    layout.executable_dir = executable->parent_path();
  }
  layout.source_root = VARDEL_SOURCE_ROOT;
  layout.build_root = VARDEL_BUILD_ROOT;
  // A build that defines the macro as 0 makes resolve_sidecar stop at the not_installed error
  // instead of turning to a checkout.
  layout.source_mode = VARDEL_SOURCE_MODE != 0;
  return layout;
}

std::string sidecar_file_name(SidecarKind kind) { return sidecar_base_name(kind) + kProgramSuffix; }

namespace {

struct FoundProgram {
  fs::path program;
  SidecarSource source;
};

// The program named by the kind's variable, else the first installed candidate.
std::optional<FoundProgram> named_or_installed(const SidecarLayout& layout, const char* variable,
                                               const std::string& file) {
  // A set variable wins without a check that the program exists. A wrong path therefore shows up
  // only at launch, and the installed candidates are not tried in its place.
  if (auto named = platform::environment_variable(variable)) {
    return FoundProgram{path_from_utf8(*named), SidecarSource::environment};
  }
  for (const fs::path& candidate : installed_candidates(layout, file)) {
    if (entry_exists(candidate)) return FoundProgram{candidate, SidecarSource::installed};
  }
  return std::nullopt;
}

std::optional<fs::path> named_or_installed_program(const SidecarLayout& layout, const char* variable,
                                                   const std::string& file) {
  auto found = named_or_installed(layout, variable, file);
  if (!found) return std::nullopt;
  return std::move(found->program);
}

// The program source mode runs for the kind, without checking that it is there.
std::string source_mode_program_file(SidecarKind kind, const std::string& file) {
  if (kind == SidecarKind::gateway) return checkout_gateway_program(file);
  if (kind == SidecarKind::helper) return "go";
  return file;
}

}  // namespace

// The source is reported beside the command so that a caller can tell the three origins apart. The
// candidates are listed a second time only for the error text.
std::expected<ResolvedSidecar, std::string> resolve_sidecar(const SidecarLayout& layout, SidecarKind kind,
                                                            const fs::path& config_path) {
  const char* variable = environment_variable_for(kind);
  std::string file = sidecar_file_name(kind);
  if (auto found = named_or_installed(layout, variable, file)) {
    return ResolvedSidecar{program_command(std::move(found->program), kind, layout, config_path), found->source};
  }
  if (!layout.source_mode) return std::unexpected(not_installed(variable, file, installed_candidates(layout, file)));
  auto command = source_mode(layout, kind, file, config_path);
  if (!command) return std::unexpected(command.error());
  return ResolvedSidecar{std::move(*command), SidecarSource::source_checkout};
}

std::expected<LaunchCommand, std::string> resolve_sidecar_command(const SidecarLayout& layout, SidecarKind kind,
                                                                  const fs::path& config_path) {
  auto resolved = resolve_sidecar(layout, kind, config_path);
  if (!resolved) return std::unexpected(resolved.error());
  return std::move(resolved->command);
}

// Only the file name of the program is kept, so /opt/a/tool and /usr/bin/tool give the same image
// name. If this lookup stopped following the precedence of resolve_sidecar, the identity could
// describe a program other than the one launched.
SidecarIdentity sidecar_identity(const SidecarLayout& layout, SidecarKind kind, const fs::path& config_path) {
  SidecarIdentity identity;
  identity.config_flag = kind == SidecarKind::engine ? "-c" : "--config";
  identity.config_path = platform::display_path(config_path);
  std::string file = sidecar_file_name(kind);
  auto program = named_or_installed_program(layout, environment_variable_for(kind), file);
  std::string program_file =
      program ? platform::display_path(program->filename()) : source_mode_program_file(kind, file);
  identity.image_name = image_name_of_program(program_file);
  return identity;
}

SidecarIdentity sidecar_identity(const fs::path& runtime_dir, const std::optional<fs::path>& resource_dir,
                                 SidecarKind kind, const fs::path& config_path) {
  return sidecar_identity(sidecar_layout(runtime_dir, resource_dir), kind, config_path);
}

// The layout is built anew for this call; a caller that needs a different source root or mode has
// to pass its own layout.
std::expected<LaunchCommand, std::string> resolve_sidecar_command(const fs::path& runtime_dir,
                                                                  const std::optional<fs::path>& resource_dir,
                                                                  SidecarKind kind, const fs::path& config_path) {
  return resolve_sidecar_command(sidecar_layout(runtime_dir, resource_dir), kind, config_path);
}

}  // namespace vardel::runtime
