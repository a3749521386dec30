#pragma once
// Linux: which tunnel engine gets this program's right to create the TUN interface,
// decided from facts read beforehand (see tunnel_rights.cpp for the reading).
//
// Rights the caller started this program with are the caller's already: they go to the
// engine the lookup finds, wherever it is. Rights raised from this program's own file
// capabilities are anybody's who runs it, so they go only to an installed vardel-tunnel
// that nobody but root can change: never to a program named by VARDEL_TUNNEL_BIN, nor
// to the checkout's copy.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/capabilities.hpp"
#include "platform/path_chain.hpp"
#include "platform/start_rights.hpp"
#include "runtime/sidecar/sidecar_command.hpp"

namespace vardel::runtime {

struct TunnelEngineFacts {
  platform::NetworkRightsOrigin origin = platform::NetworkRightsOrigin::caller;
  SidecarSource source = SidecarSource::environment;
  std::string program;                 // as the lookup names it
  std::optional<std::string> engine;   // the file it starts, links resolved; nothing: none
  std::optional<std::string> untrusted;  // why someone besides root can change that file
  platform::EngineNetworkRights right = platform::EngineNetworkRights::none;  // the exec rules for it
  // Why the file's own grant does not reach the engine (file_grant_ignored).
  platform::FileGrantIgnored grant_ignored = platform::FileGrantIgnored::none;
};

struct NetworkRightsDecision {
  bool pass_network_rights = false;  // the engine gets CAP_NET_ADMIN and CAP_NET_RAW from this program
  std::optional<std::string> refusal;  // the connect answer when tunnel mode cannot start
  friend bool operator==(const NetworkRightsDecision&, const NetworkRightsDecision&) = default;
};

// In this order: rights from this program's file and an engine from elsewhere than the
// installed candidates, or one that someone besides root can change: refused, naming
// the engine and the reason; no such file: "failed to start " + program + ": " + the
// cause; then by the exec rules: nobody can give it (ignored_grant_refusal when the
// engine's file carries the grant, else tunnel_capability_refusal), the engine's own
// file gives it, or this program passes its own on.
NetworkRightsDecision decide_network_rights(const TunnelEngineFacts& facts);

// The first entry of the chain (see path_chain) through which someone besides root could
// change what the path leads to: an entry root does not own, or a folder or file that its
// group or others may write to (a sticky folder included). Nothing when only root can.
std::optional<std::string> untrusted_reason(std::span<const platform::PathEntry> chain);

// "Tunnel mode does not pass the CAP_NET_ADMIN capability that desktop-shell holds by
// file capability to '<engine>': <reason>. It goes only to a vardel-tunnel installed
// beside desktop-shell or in <prefix>/lib/vardel, owned by root in folders that only root
// can write to."
std::string file_capability_refusal(std::string_view engine, std::string_view reason);

// The engine's file carries the capability, but the kernel will not give it: the
// reason, and what to do instead of granting it again.
std::string ignored_grant_refusal(std::string_view engine, platform::FileGrantIgnored why);

}  // namespace vardel::runtime
