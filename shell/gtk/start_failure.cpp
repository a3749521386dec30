#include "shell/gtk/start_failure.hpp"

#include <iostream>

#include "shell/gtk/main_window.hpp"
#include "shell/session/linux/desktop_notifier.hpp"
#include "shell/session/notices.hpp"

namespace vardel::shell::gtk {

namespace {

// Through the desktop's notification server, as the session's notices go, and before
// the program ends.
void notify_failure(const std::string& message) {
  session::send_notice_and_wait(session::start_failed_notice(message));
}

}  // namespace

int fail_start(const std::string& message, StartKind kind, bool has_display) {
  std::cerr << "desktop-shell: " << message << std::endl;
  if (kind == StartKind::at_login) {
    notify_failure(message);
  } else if (has_display) {
    show_fatal_error_dialog(message);
  }
  return 1;
}

}  // namespace vardel::shell::gtk
