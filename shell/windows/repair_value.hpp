#pragma once
// The login command "desktop-shell.exe --repair-proxy" (a RunOnce value of this user)
// exists exactly while the system proxy is switched (while "system-proxy-backup.json"
// exists): a crash followed by a reboot still has the settings put back at the next
// login. It follows the switch itself, so every way of connecting (the window, --stdio,
// --serve) keeps it.
#include <filesystem>
#include <optional>

#include "store/storage.hpp"

namespace vardel::shell::windows {

// Writes the value for this program (switched) or removes it; touches nothing when it
// is as asked already. Failures are reported on standard error when the parent gave one,
// and otherwise ignored.
void follow_repair_value(bool switched);

// Makes the value follow every switch of this process (call once, before any command).
void keep_repair_value_with_the_switch();

// The repair at start: puts back what an earlier run left switched when no helper of
// that run is alive, then writes or removes the value so that it matches the backup
// file as it is now.
void repair_at_start(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir);

// --repair-proxy, the login command's run: the repair at start, then the program ends.
// A repair that must wait (the helper still alive, the restore failed) leaves the value
// written again for the next login. A data root that a running program holds is left to
// that program. Returns the exit status.
int repair_proxy_at_login(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace vardel::shell::windows
