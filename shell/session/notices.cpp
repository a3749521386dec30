/*
 * Turns an unexpected end or a failure into the id, title and body of a notification, without
 * showing it. The ids decide what replaces what: an ended connection and a failed reconnect share
 * "connection", failed commands share "command", and each share has an id of its own.
 */
#include "shell/session/notices.hpp"

#include <algorithm>

#include "shell/commands.hpp"

namespace vardel::shell::session {

namespace {

// The leading space joins this to the sentence it is appended to.
constexpr const char* kConnectAgain = " Connect again from the tray menu or the window, where the log shows why.";

}  // namespace

Notice notice_for(const runtime::UnexpectedEnd& end, const std::vector<store::SharedProxy>& shares) {
  // Every kind but gateway is told as the end of the whole connection.
  if (end.kind != runtime::SidecarKind::gateway) {
    const std::string what = end.kind == runtime::SidecarKind::engine ? "The tunnel engine" : "The helper";
    return {"connection", "Vardel disconnected", what + " ended unexpectedly, so the connection is down." + kConnectAgain};
  }
  // Without a record the id stands in for the name: an end of share "a1" then reads: The gateway
  // of the share "a1" ended unexpectedly.
  auto share = std::ranges::find(shares, end.share_id, &store::SharedProxy::id);
  const std::string name = share != shares.end() ? share->name : end.share_id;
  return {"share-" + end.share_id, "Share stopped",
          "The gateway of the share \"" + name +
              "\" ended unexpectedly; the connection stays up. Start the share again in the window, where its log "
              "shows why."};
}

Notice reconnect_failed_notice(const std::string& error) {
  return {"connection", "Vardel could not reconnect", error};
}

Notice start_failed_notice(const std::string& error) { return {"start", "Vardel could not start", error}; }

Notice command_failed_notice(const std::string& command, const std::string& error) {
  // The general title carries the command's raw name; the commands below get plainer words
  // instead.
  std::string title = "Vardel: " + command + " failed";
  if (command == kConnectCommand) title = "Vardel could not connect";
  if (command == kDisconnectCommand) title = "Vardel could not disconnect";
  if (command == kSetConnectionModeCommand) title = "Vardel could not switch the mode";
  return {"command", title, error};
}

}  // namespace vardel::shell::session
