/*
 * Turns notices into Notify calls on the session bus, either waiting for the answer or sending
 * from the main loop. In the second case the answer's server id is stored under the notice's id,
 * and that record decides two things later: which notification a repeated notice replaces, and
 * which of the server's broadcast signals concern this process. Without a bus connection a notice
 * is printed to standard error instead.
 */
#include "shell/session/linux/desktop_notifier.hpp"

#include <gio/gio.h>

#include <iostream>

#include "platform/linux/glib_handle.hpp"
#include "shell/page/app_info.hpp"

namespace vardel::shell::session {

namespace glib = platform::glib;

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
// Minus one leaves the time on screen to the server.
constexpr int kServerDefaultTimeout = -1;

// Returns a floating reference, which the D-Bus call it is passed to takes over. The two builders
// are consumed by g_variant_new, so neither needs clearing. A replaces_id of 0 asks for a new
// notification.
GVariant* notify_parameters(const NotifyRequest& request, std::uint32_t replaces_id) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const auto& each : request.actions) g_variant_builder_add(&actions, "s", each.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(request.desktop_entry.c_str()));
  // Sent as a byte because the notification specification gives this hint that type; another
  // integer type would not match it.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(request.urgency));
  return g_variant_new("(susssasa{sv}i)", request.app_name.c_str(), replaces_id, request.app_icon.c_str(),
                       request.summary.c_str(), request.body.c_str(), &actions, &hints, kServerDefaultTimeout);
}

}  // namespace

// The actions list alternates key and label, so its two strings make one action. The server sends
// the key back in ActionInvoked, where action_invoked compares it with the same constant.
NotifyRequest notify_request(const Notice& notice) {
  const std::string id{page::kApplicationId};
  return NotifyRequest{
      .app_name = std::string{page::kProductName},
      .app_icon = id,  // the icon the package installs into the hicolor theme
      .summary = notice.title,
      .body = notice.body,
      .actions = {kDefaultAction, "Show " + std::string{page::kProductName}},
      .desktop_entry = id,
      .urgency = 1,
  };
}

// Blocks the calling thread until the server answers or the call times out, and needs no running
// main loop. Nothing is remembered about the notification, so it is never replaced and its clicks
// are not heard.
bool send_notice_and_wait(const Notice& notice) {
  GError* failure = nullptr;
  auto connection = glib::adopt_object(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
  glib::ErrorPtr bus_error{failure};
  if (!connection) {
    std::cerr << "desktop-shell: " << notice.title << ": " << notice.body << " (no session bus to notify on)"
              << std::endl;
    return false;
  }
  // GLib requires the error variable to be null when a call starts, and whatever it held before
  // belongs to bus_error.
  failure = nullptr;
  glib::VariantPtr reply{g_dbus_connection_call_sync(connection.get(), kServerName, kServerPath, kServerInterface,
                                                     "Notify", notify_parameters(notify_request(notice), 0),
                                                     G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                     &failure)};
  glib::ErrorPtr error{failure};
  if (!reply) {
    std::cerr << "desktop-shell: the notification server refused a notification: "
              << (error ? error->message : "unknown error") << std::endl;
    return false;
  }
  return true;
}

struct DesktopNotifier::Bus {
  glib::ObjectPtr<GDBusConnection> connection;
  guint invoked = 0;
  guint closed = 0;
  // The body runs before the connection member is released, so the connection is still there to
  // unsubscribe from. An id of 0 means that the subscription was never made.
  ~Bus() {
    if (invoked != 0) g_dbus_connection_signal_unsubscribe(connection.get(), invoked);
    if (closed != 0) g_dbus_connection_signal_unsubscribe(connection.get(), closed);
  }
};

DesktopNotifier::DesktopNotifier() {
  GError* failure = nullptr;
  auto connection = glib::adopt_object(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
  glib::ErrorPtr error{failure};
  // Leaves bus_ null, which send checks before each notice.
  if (!connection) return;
  bus_ = std::make_unique<Bus>();
  bus_->connection = std::move(connection);
  // The server's signals go to every client; each names the notification it is about.
  bus_->invoked = g_dbus_connection_signal_subscribe(
      bus_->connection.get(), nullptr, kServerInterface, "ActionInvoked", kServerPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data) {
        // The signal comes from outside the process, and g_variant_get demands a value that fits
        // its format string, so other shapes are dropped first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* action = nullptr;
        // With "&s" the text still belongs to the parameters; the std::string parameter of
        // action_invoked makes the copy.
        g_variant_get(parameters, "(u&s)", &id, &action);
        static_cast<DesktopNotifier*>(data)->action_invoked(id, action);
      },
      this, nullptr);
  bus_->closed = g_dbus_connection_signal_subscribe(
      bus_->connection.get(), nullptr, kServerInterface, "NotificationClosed", kServerPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        static_cast<DesktopNotifier*>(data)->closed(id);
      },
      this, nullptr);
}

// Defined here because destroying the unique_ptr needs the complete Bus type, which the header
// only declares.
DesktopNotifier::~DesktopNotifier() = default;

// One Notify call in flight: the answer names the notification the server shows.
struct DesktopNotifier::Pending {
  DesktopNotifier* notifier;
  std::string notice_id;
};

void DesktopNotifier::send(const Notice& notice) {
  if (!bus_) {
    std::cerr << "desktop-shell: " << notice.title << ": " << notice.body << " (no session bus to notify on)"
              << std::endl;
    return;
  }
  const auto shown = shown_.find(notice.id);
  // For example, if the server answered 7 for this notice id, the next send passes 7 and the
  // server swaps the content in place. After that notification closes there is no entry, and 0
  // asks for a new one.
  const std::uint32_t replaces = shown != shown_.end() ? shown->second : 0;
  // Ownership goes through the C callback's data pointer. The callback puts it straight into a
  // unique_ptr, so it is freed on the refused path as well as after sent.
  auto* pending = new Pending{this, notice.id};
  g_dbus_connection_call(
      bus_->connection.get(), kServerName, kServerPath, kServerInterface, "Notify",
      notify_parameters(notify_request(notice), replaces), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> call{static_cast<Pending*>(data)};
        GError* failure = nullptr;
        glib::VariantPtr reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure)};
        glib::ErrorPtr error{failure};
        if (!reply) {
          std::cerr << "desktop-shell: the notification server refused a notification: "
                    << (error ? error->message : "unknown error") << std::endl;
          return;
        }
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        call->notifier->sent(call->notice_id, id);
      },
      pending);
}

// If the server answers with a different id than before, shown_ moves on to the new one while
// ours_ holds both, so a click on the older notification still counts until its close signal
// arrives.
void DesktopNotifier::sent(const std::string& notice_id, std::uint32_t server_id) {
  shown_[notice_id] = server_id;
  ours_.insert(server_id);
}

void DesktopNotifier::action_invoked(std::uint32_t server_id, const std::string& action) {
  // Other programs' notifications raise this signal here too, so the id is checked as well as the
  // key.
  if (!ours_.contains(server_id) || action != kDefaultAction) return;
  if (clicked_) clicked_();
}

void DesktopNotifier::closed(std::uint32_t server_id) {
  // Erasing yields 0 for an id that is not ours, which ends the handling of other programs'
  // closes.
  if (!ours_.erase(server_id)) return;
  // The map is keyed by notice id, so the entry has to be found by its value.
  std::erase_if(shown_, [server_id](const auto& entry) { return entry.second == server_id; });
}

}  // namespace vardel::shell::session
