#pragma once
// The one-shot login entry "desktop-shell --repair-proxy" exists exactly while the
// system proxy is switched (while "system-proxy-backup.json" exists): a crash followed
// by a reboot then still has the settings put back at the next login. It follows the
// switch itself, so every way of connecting (the window, --stdio, --serve) keeps it.
#include "store/storage.hpp"

namespace vardel::shell::session {

// Writes the entry (switched) or removes it; touches nothing when it is as asked
// already. Failures are reported on standard error and otherwise ignored.
void follow_repair_entry(bool switched);

// Makes the entry follow every switch of this process (call once, before any command).
void keep_repair_entry_with_the_switch();

// Writes or removes the entry so that it matches the backup file as it is now (at
// start, for what an earlier run left).
void sync_repair_entry(const store::StoragePaths& paths);

}  // namespace vardel::shell::session
