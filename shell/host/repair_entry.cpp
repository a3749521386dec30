/*
 * Compares two existence checks, the proxy backup's and the login entry's, and acts only on a
 * difference.
 */
#include "shell/host/repair_entry.hpp"

#include <iostream>

#include "runtime/system_proxy.hpp"
#include "shell/host/autostart.hpp"

namespace vardel::shell::host {

void sync_repair_entry(const store::StoragePaths& paths) {
  const bool switched = runtime::system_proxy_backup_exists(paths.runtime_dir);
  if (switched == autostart_entry_exists(AutostartEntry::repair_proxy)) return;
  // Exactly one of the two exists here, so `switched` alone decides: a backup without an entry
  // writes one, an entry without a backup is removed.
  auto changed = switched ? write_autostart_entry(AutostartEntry::repair_proxy)
                          : remove_autostart_entry(AutostartEntry::repair_proxy);
  if (!changed) std::cerr << "desktop-shell: " << changed.error() << std::endl;
}

}  // namespace vardel::shell::host
