/*
 * Settles which capabilities this process keeps and can hand on at its start. The ambient set is
 * cleared first in every case; then either all capabilities are given up or just the two network
 * ones leave the inheritable set. Capability sets belong to a thread and new threads copy them, so
 * this has to run before other threads start.
 */
#include "platform/start_rights.hpp"

#include <sys/auxv.h>
#include <sys/capability.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vardel::platform {
namespace {

struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};
using Capabilities = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

NetworkRightsOrigin network_rights_origin() {
  // The kernel sets AT_SECURE when exec itself raised the program's rights, as file capabilities
  // do; rights already held by the caller leave it at 0.
  return ::getauxval(AT_SECURE) != 0 ? NetworkRightsOrigin::program_file : NetworkRightsOrigin::caller;
}

std::expected<void, std::string> settle_start_rights(UserChosenCode code) {
  // EINVAL: a kernel without ambient capabilities, which then has none to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return std::unexpected(errno_text("cannot clear the ambient capabilities"));
  }
  if (code == UserChosenCode::loaded && network_rights_origin() == NetworkRightsOrigin::program_file) {
    // cap_init gives a set with every flag clear. Once the permitted set is empty, the process
    // cannot raise anything again.
    Capabilities none(cap_init());
    if (!none || cap_set_proc(none.get()) != 0) {
      return std::unexpected(errno_text("cannot give up the capabilities of this program's file"));
    }
    return {};
  }
  Capabilities caps(cap_get_proc());
  if (!caps) return std::unexpected(errno_text("cannot read this program's capabilities"));
  cap_value_t network[] = {CAP_NET_ADMIN, CAP_NET_RAW};
  bool inheritable = false;
  for (cap_value_t capability : network) {
    cap_flag_value_t value = CAP_CLEAR;
    inheritable = inheritable ||
                  (cap_get_flag(caps.get(), capability, CAP_INHERITABLE, &value) == 0 && value == CAP_SET);
  }
  if (!inheritable) return {};
  // Lowering a set needs no right.
  if (cap_set_flag(caps.get(), CAP_INHERITABLE, 2, network, CAP_CLEAR) != 0 || cap_set_proc(caps.get()) != 0) {
    return std::unexpected(errno_text("cannot lower the inheritable capabilities"));
  }
  return {};
}

}  // namespace vardel::platform
