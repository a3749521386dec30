/*
 * Gathers facts about the engine program a start would run and turns them into one answer: the
 * command, whether to pass it this process's network rights, and a refusal text if there is one.
 * tunnel_engine resolves the command, searches for its file, reads the rights found there and
 * hands everything to decide_network_rights. tunnel_mode_refusal takes the same path and keeps
 * just the text, so asking beforehand uses the same rules as choosing the engine. Nothing is
 * launched here.
 */
#include "runtime/tunnel/linux/tunnel_engine.hpp"

#include <system_error>

#include "common/shell_quote.hpp"
#include "platform/capabilities.hpp"
#include "platform/environment.hpp"
#include "platform/path_chain.hpp"
#include "platform/processes.hpp"
#include "platform/program_search.hpp"
#include "platform/start_rights.hpp"
#include "runtime/tunnel/linux/tunnel_grant.hpp"
#include "runtime/tunnel/tunnel.hpp"
#include "runtime/tunnel/tunnel_rights.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

// What exec searches when PATH is unset.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// Who besides root can change the file the engine's path leads to; nothing when nobody.
std::optional<std::string> untrusted_by_chain(const fs::path& engine) {
  std::error_code error;
  fs::path absolute = fs::absolute(engine, error);
  // A path that cannot be inspected gives a reason too, here and below, so a failed check counts
  // as untrusted and not as nobody.
  if (error) return "cannot inspect " + common::shell_quoted(engine.string()) + ": " + error.message();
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
  facts.origin = platform::network_rights_origin();
  facts.source = resolved->source;
  facts.program = platform::display_path(resolved->command.program);
  const bool file_rights = facts.origin == platform::NetworkRightsOrigin::program_file;
  // Rights from this program's file never reach a named program: it is not even looked for.
  const bool lookup = !(file_rights && facts.source == SidecarSource::environment);
  auto search_path = platform::environment_variable("PATH");
  auto located = lookup ? platform::locate_program(resolved->command.program,
                                                   search_path ? *search_path : kDefaultSearchPath)
                        : std::nullopt;
  // When no file was located, or none was looked for, the fields set in this block keep their
  // defaults and the decision is made from the rest.
  if (located) {
    // File capabilities sit on the file itself, not on a link to it.
    std::error_code error;
    fs::path real = fs::canonical(*located, error);
    if (error) real = *located;
    facts.engine = platform::display_path(real);
    // Judged on the path as found, not on the resolved file, so links on the way to it are part of
    // what is checked.
    if (file_rights) facts.untrusted = untrusted_by_chain(*located);
    const platform::EngineNetworkRightsFacts right_facts = platform::engine_network_rights_facts(real);
    facts.right = platform::engine_network_rights_from(right_facts);
    facts.grant_ignored = platform::file_grant_ignored(right_facts);
  }
  NetworkRightsDecision grant = decide_network_rights(facts);
  // A refusal travels inside the value; the error side is left to a failed sidecar lookup. Callers
  // have to look at both.
  return TunnelEngine{std::move(resolved->command), grant.pass_network_rights, std::move(grant.refusal)};
}

std::optional<std::string> tunnel_mode_refusal(const store::StoragePaths& paths,
                                               const std::optional<fs::path>& resource_dir) {
  auto engine = tunnel_engine(paths, resource_dir);
  if (!engine) return engine.error();
  return std::move(engine->refusal);
}

}  // namespace vardel::runtime
