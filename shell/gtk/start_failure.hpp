#pragma once
// How a start that failed says so. One the user made shows a dialog; one made at login
// (--hidden) has nobody in front of it: a dialog there would wait for a click while
// the user finds no tray item, so it says it in a notification and in the log
// (standard error, which the session keeps).
#include <string>

namespace vardel::shell::gtk {

enum class StartKind { by_the_user, at_login };

// Returns the exit status of a failed start (1).
int fail_start(const std::string& message, StartKind kind, bool has_display);

}  // namespace vardel::shell::gtk
