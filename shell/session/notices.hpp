#pragma once
// Desktop notifications for what ended without the user asking: the connection (the
// helper or the engine ended), a share's gateway, a reconnect at start that failed, a
// start at login that could not run, and a tray command that failed while no window
// shows its answer. What the user did (Connect, Disconnect, Stop) never gives one.
#include <string>
#include <vector>

#include "runtime/snapshot/runtime_state.hpp"
#include "store/records.hpp"

namespace vardel::shell::session {

struct Notice {
  std::string id;  // a later notice with the same id replaces the earlier one
  std::string title;
  std::string body;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// One notice per end: what ended and what the user can do about it (the sidecar's last
// log line stays in the page's message). A share is named by its record when there is one.
Notice notice_for(const runtime::UnexpectedEnd& end, const std::vector<store::SharedProxy>& shares);
Notice reconnect_failed_notice(const std::string& error);
// A start at login that could not run (it shows no dialog).
Notice start_failed_notice(const std::string& error);
// A command from the tray menu that failed: its error text as the command gave it.
Notice command_failed_notice(const std::string& command, const std::string& error);

}  // namespace vardel::shell::session
