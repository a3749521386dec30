/*
 * Words the desktop notifications for a lost connection, an ended share, a failed reconnect or a
 * failed start, and sends them through the process's default GApplication. Each notice carries an
 * id, and GLib replaces an earlier notice sent under the same id, so two shares ending show two
 * notices while repeated connection trouble shows only the latest.
 */
#include "shell/host/notices.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "platform/linux/glib_handle.hpp"

namespace vardel::shell::host {

Notice notice_for(const runtime::UnexpectedEnd& end, const std::vector<store::SharedProxy>& shares) {
  // The connection's message names the sidecar that ended.
  if (end.kind != runtime::SidecarKind::gateway) return {"connection", "Vardel disconnected", end.message};
  // A share that is not in the list (the caller passes an empty one when loading failed) is called
  // by its id instead.
  auto share = std::ranges::find(shares, end.share_id, &store::SharedProxy::id);
  const std::string name = share != shares.end() ? share->name : end.share_id;
  return {"share-" + end.share_id, "Share stopped", "The gateway of the share \"" + name + "\" ended unexpectedly."};
}

Notice reconnect_failed_notice(const std::string& error) {
  return {"connection", "Vardel could not reconnect", error};
}

Notice start_failed_notice(const std::string& error) { return {"start", "Vardel could not start", error}; }

void send_notice(const Notice& notice) {
  GApplication* app = g_application_get_default();
  // Before an application is made the default one, a notice is dropped silently.
  if (app == nullptr) return;
  auto notification = platform::glib::adopt_object(g_notification_new(notice.title.c_str()));
  g_notification_set_body(notification.get(), notice.body.c_str());
  g_notification_set_priority(notification.get(), G_NOTIFICATION_PRIORITY_HIGH);
  g_application_send_notification(app, notice.id.c_str(), notification.get());
}

}  // namespace vardel::shell::host
