/*
 * Reads one boolean property of the tray watcher over the session bus, blocking the caller for at
 * most two seconds on that call; a missing bus, an error or a timeout all count as no tray.
 */
#include "shell/host/tray_host.hpp"

#include <gio/gio.h>

#include "platform/linux/glib_handle.hpp"

namespace vardel::shell::host {

namespace glib = platform::glib;

bool tray_host_present() {
  auto bus = glib::adopt_object(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  // No auto-start: a watcher that is not running is no tray.
  glib::VariantPtr reply{g_dbus_connection_call_sync(
      bus.get(), kStatusNotifierWatcherName, kStatusNotifierWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kStatusNotifierWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr)};
  if (!reply) return false;
  // Get wraps its result in a variant; unpacking yields a new reference, which `value` releases.
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  glib::VariantPtr value{boxed};
  // The type is checked first, since g_variant_get_boolean accepts only a boolean.
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

}  // namespace vardel::shell::host
