#pragma once
// What the desktop session knows of the state: the tray's model and the session's
// decisions are made from it; the sidecar watch (linux/session_watch.hpp) makes it.
#include <optional>
#include <string>
#include <vector>

#include "runtime/snapshot/runtime_state.hpp"
#include "store/records.hpp"

namespace vardel::shell::session {

// What the desktop session shows of the state: the tray's icon and menu, the mark of a
// run that ends connected.
struct SessionView {
  runtime::ConnectionPhase phase = runtime::ConnectionPhase::disconnected;
  store::ConnectionMode mode = store::ConnectionMode::proxy;  // the connection's while connected, else the stored one
  std::optional<std::string> selected_profile_name;
  std::vector<std::string> running_shares;  // ids of the shares whose gateway runs
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

}  // namespace vardel::shell::session
