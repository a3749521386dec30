#pragma once
// Linux capabilities and the tunnel engine. Creating a TUN interface takes
// CAP_NET_ADMIN; the engine has it when this program runs as root, when the engine's
// own file carries it, or when this program holds it and hands it to the engine in
// the ambient set. Every other child starts without it (see child_capabilities.hpp).
#if !defined(_WIN32)
#include <filesystem>

namespace vardel::platform {

// Where the engine's right to create the TUN interface comes from.
enum class EngineNetworkRights {
  none,         // nobody can give it
  root,         // this program runs as root, and so does the engine
  engine_file,  // the engine's file carries cap_net_admin+ep
  passed_on,    // this program holds CAP_NET_ADMIN in its permitted set and passes it on
};

// What the answer rests on, read from the system for one engine file.
struct EngineNetworkRightsFacts {
  bool root = false;                          // effective user id 0
  bool no_new_privileges = false;             // exec ignores file capabilities
  bool engine_on_nosuid_mount = false;        // so does a nosuid mount
  bool bounding_has_net_admin = false;        // file capabilities are cut to the bounding set
  bool engine_file_has_capabilities = false;  // the file carries a capability set at all
  bool engine_file_permitted = false;         // cap_net_admin in the file's permitted set
  bool engine_file_inheritable = false;       // ... in its inheritable set
  bool engine_file_effective = false;         // the file's effective bit
  bool process_permitted = false;             // cap_net_admin in this thread's permitted set
  bool ambient_raise_locked = false;          // SECBIT_NO_CAP_AMBIENT_RAISE
};

// The kernel's rules for exec, applied to the facts.
EngineNetworkRights engine_network_rights_from(const EngineNetworkRightsFacts& facts);

// Why the engine file's own grant (cap_net_admin in its permitted set, effective bit
// set) does not reach the engine when this program starts it, in the order the kernel
// applies them; none when it does, or when the file carries no such grant.
enum class FileGrantIgnored {
  none,
  no_new_privileges,  // this program runs under no_new_privs: exec ignores file capabilities
  nosuid_mount,       // the file lies on a nosuid mount: so does exec there
  bounding_set,       // CAP_NET_ADMIN is not in this program's bounding set
};
FileGrantIgnored file_grant_ignored(const EngineNetworkRightsFacts& facts);

// The facts for the engine at this path (a file that cannot be read has no capabilities).
EngineNetworkRightsFacts engine_network_rights_facts(const std::filesystem::path& engine);

// engine_network_rights_from(engine_network_rights_facts(engine)).
EngineNetworkRights engine_network_rights(const std::filesystem::path& engine);

// is_elevated(engine) of processes.hpp is engine_network_rights(engine) != EngineNetworkRights::none.

}  // namespace vardel::platform
#endif
