/*
 * Keeps this user's login command in step with the state of the system proxy. The switch callback
 * and the repair at start both go through follow_repair_value, which reads the stored command
 * before it writes or removes one, and reports a failure instead of passing it on. The login run
 * sets up the state and claims the data root before it repairs.
 */
#include "shell/windows/repair_value.hpp"

#include <windows.h>

#include <string>

#include "platform/environment.hpp"
#include "platform/windows/login_commands.hpp"
#include "platform/windows/standard_streams.hpp"
#include "platform/windows/text.hpp"
#include "runtime/system_proxy/proxy_repair.hpp"
#include "runtime/system_proxy/system_proxy.hpp"
#include "shell/app_state.hpp"
#include "shell/data_root_claim.hpp"

namespace vardel::shell::windows {

namespace {

namespace os = platform::windows;

void report(const std::string& message) {
  if (auto error = os::standard_handle(STD_ERROR_HANDLE)) {
    os::HandleOutputStream out(*error);
    out << "desktop-shell: " << message << '\n';
  }
}

std::expected<void, std::string> write_repair_value() {
  auto program = platform::executable_path();
  if (!program) return std::unexpected(program.error());
  // A failed read counts as a difference, so the command is written again.
  auto current = os::read_login_command(os::proxy_repair_at_login);
  const std::wstring wanted = os::login_command_line(os::proxy_repair_at_login, *program);
  if (current && *current && os::widen(**current) == wanted) return {};
  return os::write_login_command(os::proxy_repair_at_login, *program);
}

std::expected<void, std::string> remove_repair_value() {
  auto current = os::read_login_command(os::proxy_repair_at_login);
  // Skips the removal only when the read succeeded and found nothing; after a failed read it is
  // still tried.
  if (current && !*current) return {};
  return os::remove_login_command(os::proxy_repair_at_login);
}

}  // namespace

void follow_repair_value(bool switched) {
  auto changed = switched ? write_repair_value() : remove_repair_value();
  if (!changed) report(changed.error());
}

void keep_repair_value_with_the_switch() { runtime::follow_system_proxy_switch(follow_repair_value); }

void repair_at_start(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir) {
  (void)runtime::repair_system_proxy(paths, resource_dir);
  // Asked after the repair, whose own result is dropped: a backup file that is still there means
  // the command must stay.
  follow_repair_value(runtime::system_proxy_backup_exists(paths.runtime_dir));
}

int repair_proxy_at_login(const std::optional<std::filesystem::path>& resource_dir) {
  auto state = setup_app_state(resource_dir);
  if (!state) {
    report(state.error());
    return 1;
  }
  // A failed claim ends with status 0, unlike a failed setup.
  if (!claim_data_root(**state)) return 0;
  repair_at_start((*state)->paths, (*state)->resource_dir);
  return 0;
}

}  // namespace vardel::shell::windows
