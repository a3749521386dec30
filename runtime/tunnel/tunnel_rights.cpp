/*
 * Words the refusal around a setcap command ready to paste, quoting the engine's path so that
 * spaces in it survive the shell.
 */
#include "runtime/tunnel/tunnel_rights.hpp"

#include "common/shell_quote.hpp"

namespace vardel::runtime {

std::string tunnel_capability_refusal(std::string_view engine_path) {
  return "Tunnel mode needs the CAP_NET_ADMIN capability on Linux. Grant it once with: sudo setcap "
         "cap_net_admin,cap_net_raw+ep " +
         common::shell_quoted(engine_path) + " \u2014 or restart Vardel as root.";
}

}  // namespace vardel::runtime
