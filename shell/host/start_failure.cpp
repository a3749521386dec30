#include "shell/host/start_failure.hpp"

#include <gio/gio.h>

#include <iostream>

#include "platform/linux/glib_handle.hpp"
#include "shell/host/app_info.hpp"
#include "shell/host/main_window.hpp"
#include "shell/host/notices.hpp"

namespace vardel::shell::host {

namespace {

namespace glib = platform::glib;

// The running application when it registered; otherwise one made for the notification
// alone (its id the desktop file's, as no data root is known yet), which becomes the
// process's default application, through which notices go.
glib::ObjectPtr<GApplication> notifying_application() {
  GApplication* running = g_application_get_default();
  if (running != nullptr) {
    if (!g_application_get_is_registered(running) || g_application_get_is_remote(running)) return {};
    return glib::share_object(running);
  }
  auto made = glib::adopt_object(
      g_application_new(std::string{kApplicationId}.c_str(), G_APPLICATION_NON_UNIQUE));
  GError* failure = nullptr;
  if (!g_application_register(made.get(), nullptr, &failure)) {
    glib::ErrorPtr error{failure};
    return {};
  }
  return made;
}

void notify_failure(const std::string& message) {
  auto app = notifying_application();
  if (!app) return;
  send_notice(start_failed_notice(message));
  // The program ends right after: what was queued for the bus goes out first.
  if (GDBusConnection* bus = g_application_get_dbus_connection(app.get())) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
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

}  // namespace vardel::shell::host
