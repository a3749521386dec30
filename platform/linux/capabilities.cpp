// The engine's right to create the TUN interface, read with libcap.
#include "platform/capabilities.hpp"
#include "platform/processes.hpp"

#include <linux/securebits.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

namespace vardel::platform {
namespace {

struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};
using Capabilities = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

// A null set, from a failed read or a file without capabilities, holds nothing, and neither does
// one whose query fails.
bool has_flag(const Capabilities& caps, cap_value_t capability, cap_flag_t set) {
  cap_flag_value_t value = CAP_CLEAR;
  return caps && cap_get_flag(caps.get(), capability, set, &value) == 0 && value == CAP_SET;
}

// A failed statvfs counts as not nosuid, so file capabilities are then still taken to apply.
bool on_nosuid_mount(const std::filesystem::path& file) {
  struct statvfs info {};
  return ::statvfs(file.c_str(), &info) == 0 && (info.f_flag & ST_NOSUID) != 0;
}

}  // namespace

// Works from the facts alone, and the first match wins: root, the engine file's own grant, then
// rights this process can hand on. A fully granted file on a nosuid mount therefore falls through
// to passed_on when the process holds the capability and ambient raising is not locked.
EngineNetworkRights engine_network_rights_from(const EngineNetworkRightsFacts& facts) {
  if (facts.root) return EngineNetworkRights::root;
  // File capabilities count only where exec honours them.
  const bool file_capabilities_apply =
      facts.engine_file_has_capabilities && !facts.no_new_privileges && !facts.engine_on_nosuid_mount;
  // Exec masks the file's permitted set with the bounding set, and without the effective bit the
  // capability would start out not in force.
  if (file_capabilities_apply && facts.engine_file_permitted && facts.engine_file_effective &&
      facts.bounding_has_net_admin) {
    return EngineNetworkRights::engine_file;
  }
  if (facts.process_permitted && !facts.ambient_raise_locked) {
    // The ambient set survives exec only into a file without capabilities of its own;
    // into one with them, the capability passes through the inheritable sets instead.
    if (!file_capabilities_apply) return EngineNetworkRights::passed_on;
    // Exec grants what the inheritable sets of process and file share; the effective bit puts it
    // in force.
    if (facts.engine_file_inheritable && facts.engine_file_effective) return EngineNetworkRights::passed_on;
  }
  return EngineNetworkRights::none;
}

// Reports the first obstacle when several apply; a file that lacks the permitted or effective bit
// has no full grant to ignore.
FileGrantIgnored file_grant_ignored(const EngineNetworkRightsFacts& facts) {
  if (!facts.engine_file_has_capabilities || !facts.engine_file_permitted || !facts.engine_file_effective) {
    return FileGrantIgnored::none;
  }
  if (facts.no_new_privileges) return FileGrantIgnored::no_new_privileges;
  if (facts.engine_on_nosuid_mount) return FileGrantIgnored::nosuid_mount;
  if (!facts.bounding_has_net_admin) return FileGrantIgnored::bounding_set;
  return FileGrantIgnored::none;
}

EngineNetworkRightsFacts engine_network_rights_facts(const std::filesystem::path& engine) {
  EngineNetworkRightsFacts facts;
  facts.root = ::geteuid() == 0;
  facts.no_new_privileges = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
  facts.engine_on_nosuid_mount = on_nosuid_mount(engine);
  facts.bounding_has_net_admin = cap_get_bound(CAP_NET_ADMIN) == 1;
  Capabilities file(cap_get_file(engine.c_str()));
  facts.engine_file_has_capabilities = file != nullptr;
  facts.engine_file_permitted = has_flag(file, CAP_NET_ADMIN, CAP_PERMITTED);
  facts.engine_file_inheritable = has_flag(file, CAP_NET_ADMIN, CAP_INHERITABLE);
  facts.engine_file_effective = has_flag(file, CAP_NET_ADMIN, CAP_EFFECTIVE);
  Capabilities process(cap_get_proc());
  facts.process_permitted = has_flag(process, CAP_NET_ADMIN, CAP_PERMITTED);
  int securebits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  // prctl returns -1 on failure, which would read as every bit set, so only a positive result is
  // tested.
  facts.ambient_raise_locked = securebits > 0 && (securebits & SECBIT_NO_CAP_AMBIENT_RAISE) != 0;
  return facts;
}

EngineNetworkRights engine_network_rights(const std::filesystem::path& engine) {
  return engine_network_rights_from(engine_network_rights_facts(engine));
}

bool is_elevated(const std::filesystem::path& engine) {
  return engine_network_rights(engine) != EngineNetworkRights::none;
}

}  // namespace vardel::platform
