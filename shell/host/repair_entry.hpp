#pragma once
// The one-shot login entry "desktop-shell --repair-proxy" exists exactly while the
// system proxy is switched (while "system-proxy-backup.json" exists): a crash followed
// by a reboot then still has the settings put back at the next login.
#include "store/storage.hpp"

namespace vardel::shell::host {

// Writes or removes the entry so that it matches the backup file; touches nothing when
// it matches already. Failures are reported on standard error and otherwise ignored.
void sync_repair_entry(const store::StoragePaths& paths);

}  // namespace vardel::shell::host
