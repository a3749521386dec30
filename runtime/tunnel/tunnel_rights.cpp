#include "runtime/tunnel/tunnel_rights.hpp"

#include <system_error>

#include "platform/environment.hpp"
#include "platform/processes.hpp"
#include "runtime/sidecar/sidecar_command.hpp"
#include "runtime/tunnel/tunnel.hpp"

#if !defined(_WIN32)
#include "platform/capabilities.hpp"
#include "platform/path_chain.hpp"
#include "platform/start_rights.hpp"
#include "runtime/tunnel/tunnel_grant.hpp"
#endif

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

// What exec searches when PATH is unset.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

bool is_program_file(const fs::path& path) {
  std::error_code error;
  auto status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) return false;
  constexpr auto any_execute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & any_execute) != fs::perms::none;
}

}  // namespace

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string tunnel_capability_refusal(std::string_view engine_path) {
  return "Tunnel mode needs the CAP_NET_ADMIN capability on Linux. Grant it once with: sudo setcap "
         "cap_net_admin,cap_net_raw+ep " +
         shell_quoted(engine_path) + " \u2014 or restart Vardel as root.";
}

std::optional<fs::path> locate_program(const fs::path& program, std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  if (program.native().find('/') != std::string::npos) {
    std::error_code error;
    fs::path absolute = fs::absolute(program, error);
    if (error || !fs::exists(absolute, error)) return std::nullopt;
    return absolute;
  }
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view directory = search_path.substr(start, end - start);
    fs::path candidate = (directory.empty() ? fs::path(".") : fs::path(directory)) / program;
    if (is_program_file(candidate)) {
      std::error_code error;
      fs::path absolute = fs::absolute(candidate, error);
      return error ? candidate : absolute;
    }
    start = end + 1;
  }
  return std::nullopt;
}

#if !defined(_WIN32)
namespace {

// Who besides root can change the file the engine's path leads to; nothing when nobody.
std::optional<std::string> untrusted_by_chain(const fs::path& engine) {
  std::error_code error;
  fs::path absolute = fs::absolute(engine, error);
  if (error) return "cannot inspect " + shell_quoted(engine.string()) + ": " + error.message();
  auto chain = platform::path_chain(absolute);
  if (!chain) return chain.error();
  return untrusted_reason(*chain);
}

}  // namespace

std::expected<TunnelEngine, std::string> tunnel_engine(const store::StoragePaths& paths,
                                                       const std::optional<fs::path>& resource_dir) {
  auto resolved =
      resolve_sidecar(sidecar_layout(paths.runtime_dir, resource_dir), SidecarKind::engine, tunnel_files(paths).config);
  if (!resolved) return std::unexpected(resolved.error());
  TunnelEngineFacts facts;
  facts.origin = platform::rights_origin();
  facts.source = resolved->source;
  facts.program = platform::display_path(resolved->command.program);
  const bool file_rights = facts.origin == platform::RightsOrigin::program_file;
  // Rights from this program's file never reach a named program: it is not even looked for.
  const bool lookup = !(file_rights && facts.source == SidecarSource::environment);
  auto search_path = platform::environment_variable("PATH");
  auto located = lookup ? locate_program(resolved->command.program, search_path ? *search_path : kDefaultSearchPath)
                        : std::nullopt;
  if (located) {
    // File capabilities sit on the file itself, not on a link to it.
    std::error_code error;
    fs::path real = fs::canonical(*located, error);
    if (error) real = *located;
    facts.engine = platform::display_path(real);
    if (file_rights) facts.untrusted = untrusted_by_chain(*located);
    const platform::TunnelRightFacts right_facts = platform::tunnel_right_facts(real);
    facts.right = platform::tunnel_right_from(right_facts);
    facts.grant_ignored = platform::file_grant_ignored(right_facts);
  }
  TunnelGrant grant = decide_tunnel_grant(facts);
  return TunnelEngine{std::move(resolved->command), grant.pass_rights, std::move(grant.refusal)};
}
#endif

std::optional<std::string> tunnel_mode_refusal(const store::StoragePaths& paths,
                                               const std::optional<fs::path>& resource_dir) {
#if defined(_WIN32)
  (void)paths;
  (void)resource_dir;
  if (platform::is_elevated({})) return std::nullopt;
  return std::string(kTunnelElevationRequiredMessage);
#else
  auto engine = tunnel_engine(paths, resource_dir);
  if (!engine) return engine.error();
  return std::move(engine->refusal);
#endif
}

}  // namespace vardel::runtime
