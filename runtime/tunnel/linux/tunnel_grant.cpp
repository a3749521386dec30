/*
 * Decides from facts already gathered whether the tunnel engine may start and whether it receives
 * this program's network rights, and words the refusals. The checks in decide_network_rights run
 * in a fixed order and the first that applies gives the answer, so moving one changes which
 * message the user sees.
 */
#include "runtime/tunnel/linux/tunnel_grant.hpp"

#include <cerrno>
#include <system_error>

#include "common/shell_quote.hpp"
#include "runtime/tunnel/tunnel_rights.hpp"

namespace vardel::runtime {

using platform::PathEntry;
using platform::NetworkRightsOrigin;
using platform::EngineNetworkRights;

// The reason lands in mid-sentence, after a colon and before a full stop, so it must bring no
// closing punctuation.
std::string file_capability_refusal(std::string_view engine, std::string_view reason) {
  return "Tunnel mode does not pass the CAP_NET_ADMIN capability that desktop-shell holds by file capability to " +
         common::shell_quoted(engine) + ": " + std::string(reason) +
         ". It goes only to a vardel-tunnel installed beside desktop-shell or in <prefix>/lib/vardel, owned by root "
         "in folders that only root can write to.";
}

std::string ignored_grant_refusal(std::string_view engine, platform::FileGrantIgnored why) {
  const std::string start =
      "Tunnel mode cannot use the CAP_NET_ADMIN capability that " + common::shell_quoted(engine) + " carries: ";
  switch (why) {
    case platform::FileGrantIgnored::no_new_privileges:
      return start +
             "desktop-shell runs with no_new_privs set (by whatever started it: a sandbox, or a service with "
             "NoNewPrivileges=yes), and under it the kernel ignores file capabilities. Start Vardel without "
             "no_new_privs, or restart it as root.";
    case platform::FileGrantIgnored::nosuid_mount:
      return start +
             "it lies on a file system mounted nosuid, where the kernel ignores file capabilities. Install it on a "
             "file system mounted without nosuid, or restart Vardel as root.";
    case platform::FileGrantIgnored::bounding_set:
      return start +
             "CAP_NET_ADMIN is not in desktop-shell's capability bounding set, so the kernel drops it when the engine "
             "starts. Start Vardel with CAP_NET_ADMIN in its bounding set, or restart it as root.";
    // No cause for an ignored grant is known, so the general capability refusal below answers
    // instead.
    case platform::FileGrantIgnored::none:
      break;
  }
  return tunnel_capability_refusal(engine);
}

// The first offending entry in chain order is the one reported; an empty chain gives no reason.
std::optional<std::string> untrusted_reason(std::span<const PathEntry> chain) {
  for (const PathEntry& entry : chain) {
    const std::string path = common::shell_quoted(entry.path.string());
    // Ownership is tested before links are skipped: a link owned by uid 1000 is reported, while a
    // root-owned link with mode 0777 passes.
    if (entry.owner != 0) return path + " is owned by uid " + std::to_string(entry.owner) + ", not by root";
    // A link cannot be written, only replaced through its folder; its own bits mean nothing.
    if (entry.kind == PathEntry::Kind::symbolic_link) continue;
    if (entry.others_writable) return path + " is writable by others";
    if (entry.group_writable) return path + " is writable by its group";
  }
  return std::nullopt;
}

NetworkRightsDecision decide_network_rights(const TunnelEngineFacts& facts) {
  const bool file_rights = facts.origin == NetworkRightsOrigin::program_file;
  // Both source checks come before the missing-file check, so with file rights a VARDEL_TUNNEL_BIN
  // naming a nonexistent file gets this refusal, not "failed to start".
  if (file_rights && facts.source == SidecarSource::environment) {
    return {false, file_capability_refusal(facts.program, "VARDEL_TUNNEL_BIN names it")};
  }
  if (file_rights && facts.source == SidecarSource::source_checkout) {
    // The engine file may still be absent at this point, hence the fallback to the lookup's name.
    return {false, file_capability_refusal(facts.engine.value_or(facts.program),
                                           "it is the source checkout's copy, not an installed one")};
  }
  // Every dereference of facts.engine below relies on this return.
  if (!facts.engine) {
    // What starting it would answer.
    return {false, "failed to start " + facts.program + ": " + std::generic_category().message(ENOENT)};
  }
  // With rights from the caller, a changeable file is no obstacle and the exec rules alone decide.
  if (file_rights && facts.untrusted) return {false, file_capability_refusal(*facts.engine, *facts.untrusted)};
  switch (facts.right) {
    case EngineNetworkRights::none:
      return {false, ignored_grant_refusal(*facts.engine, facts.grant_ignored)};
    // The engine's own file supplies the capability, so it starts without anything passed on.
    case EngineNetworkRights::engine_file:
      return {false, std::nullopt};
    case EngineNetworkRights::root:
    case EngineNetworkRights::passed_on:
      return {true, std::nullopt};
  }
  // Reached only if right holds a value outside the enumerators; it then refuses rather than
  // passing rights on.
  return {false, tunnel_capability_refusal(*facts.engine)};
}

}  // namespace vardel::runtime
