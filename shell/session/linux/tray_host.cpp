/*
 * Answers whether a tray item would have somewhere to appear, by asking the session bus first and
 * the X11 display second. Neither probe keeps state, so a call always asks again, and a failure to
 * get an answer counts as no tray rather than as an error. The bus call blocks the calling thread
 * until its reply or its timeout.
 */
#include "shell/session/linux/tray_host.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <string>

#include "platform/linux/glib_handle.hpp"

namespace vardel::shell::session {

namespace glib = platform::glib;

namespace {

// The freedesktop system tray: a manager owns the selection _NET_SYSTEM_TRAY_S<screen>.
bool system_tray_selection_owned() {
  GdkDisplay* display = gdk_display_get_default();
  // GDK may be running on Wayland, where the X11 calls below do not apply to the display; the
  // selection then counts as unowned.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), gdk_x11_get_xatom_by_name_for_display(display, name.c_str())) !=
         None;
}

}  // namespace

bool status_notifier_host_registered() {
  auto bus = glib::adopt_object(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  // No auto-start: a watcher that is not running is no tray.
  glib::VariantPtr reply{g_dbus_connection_call_sync(
      bus.get(), kStatusNotifierWatcherName, kStatusNotifierWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kStatusNotifierWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr)};
  // An absent watcher, an error and the 2000 ms timeout all end here.
  if (!reply) return false;
  GVariant* boxed = nullptr;
  // Get wraps the property in a variant, so the value is unpacked first and its type checked
  // before it is read as a boolean.
  g_variant_get(reply.get(), "(v)", &boxed);
  glib::VariantPtr value{boxed};
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

bool tray_host_present() { return status_notifier_host_registered() || system_tray_selection_owned(); }

}  // namespace vardel::shell::session
