/*
 * Turns facts already gathered about the tunnel engine into a grant, a refusal text or neither, on
 * systems other than Windows. The checks run in order and the first that applies decides, so their
 * order also picks the message a user sees.
 */
#include "runtime/tunnel_grant.hpp"

#if !defined(_WIN32)
#include <cerrno>
#include <system_error>

#include "runtime/tunnel_rights.hpp"

namespace vardel::runtime {

using platform::PathEntry;
using platform::RightsOrigin;
using platform::TunnelRight;

std::string file_capability_refusal(std::string_view engine, std::string_view reason) {
  return "Tunnel mode does not pass the CAP_NET_ADMIN capability that desktop-shell holds by file capability to " +
         shell_quoted(engine) + ": " + std::string(reason) +
         ". It goes only to a vardel-tunnel installed beside desktop-shell or in <prefix>/lib/vardel, owned by root "
         "in folders that only root can write to.";
}

// The first offending entry is reported; an empty chain gives no reason.
std::optional<std::string> untrusted_reason(std::span<const PathEntry> chain) {
  for (const PathEntry& entry : chain) {
    const std::string path = shell_quoted(entry.path.string());
    // Ownership is tested before links are skipped, so a link that root does not own is still
    // refused.
    if (entry.owner != 0) return path + " is owned by uid " + std::to_string(entry.owner) + ", not by root";
    // A link cannot be written, only replaced through its folder; its own bits mean nothing.
    if (entry.kind == PathEntry::Kind::symbolic_link) continue;
    if (entry.others_writable) return path + " is writable by others";
    if (entry.group_writable) return path + " is writable by its group";
  }
  return std::nullopt;
}

TunnelGrant decide_tunnel_grant(const TunnelEngineFacts& facts) {
  const bool file_rights = facts.origin == RightsOrigin::program_file;
  if (file_rights && facts.source == SidecarSource::environment) {
    return {false, file_capability_refusal(facts.program, "VARDEL_TUNNEL_BIN names it")};
  }
  if (file_rights && facts.source == SidecarSource::source_checkout) {
    // The engine may be absent here because this test precedes the missing-engine check; the
    // program's name then stands in.
    return {false, file_capability_refusal(facts.engine.value_or(facts.program),
                                           "it is the source checkout's copy, not an installed one")};
  }
  if (!facts.engine) {
    // What starting it would answer.
    return {false, "failed to start " + facts.program + ": " + std::generic_category().message(ENOENT)};
  }
  if (file_rights && facts.untrusted) return {false, file_capability_refusal(*facts.engine, *facts.untrusted)};
  switch (facts.right) {
    case TunnelRight::none:
      return {false, tunnel_capability_refusal(*facts.engine)};
    case TunnelRight::engine_file:
      // Neither a grant nor a refusal: no rights are passed on, and no error is reported.
      return {false, std::nullopt};
    case TunnelRight::root:
    case TunnelRight::passed_on:
      return {true, std::nullopt};
  }
  // Reached when the value matches none of the cases; it ends in refusal.
  return {false, tunnel_capability_refusal(*facts.engine)};
}

}  // namespace vardel::runtime
#endif
