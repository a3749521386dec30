/*
 * Compares the wanted state of the repair entry with the autostart folder and writes or removes
 * the file only when they differ.
 */
#include "shell/session/linux/repair_entry.hpp"

#include <iostream>

#include "runtime/system_proxy/system_proxy.hpp"
#include "shell/session/linux/autostart.hpp"

namespace vardel::shell::session {

void follow_repair_entry(bool switched) {
  if (switched == autostart_entry_exists(AutostartEntry::repair_proxy)) return;
  auto changed = switched ? write_autostart_entry(AutostartEntry::repair_proxy)
                          : remove_autostart_entry(AutostartEntry::repair_proxy);
  if (!changed) std::cerr << "desktop-shell: " << changed.error() << std::endl;
}

void keep_repair_entry_with_the_switch() { runtime::follow_system_proxy_switch(follow_repair_entry); }

// The backup file outlives the process that wrote it, so it tells whether an earlier run left the
// proxy switched.
void sync_repair_entry(const store::StoragePaths& paths) {
  follow_repair_entry(runtime::system_proxy_backup_exists(paths.runtime_dir));
}

}  // namespace vardel::shell::session
