#pragma once
// Whether the desktop shows tray items: a StatusNotifierWatcher is registered on the
// session bus and says that a StatusNotifierHost is registered with it, or (the XEmbed
// tray that libayatana falls back to) the display's system tray selection has an owner.
namespace vardel::shell::session {

inline constexpr const char* kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierWatcherPath = "/StatusNotifierWatcher";

// A StatusNotifierWatcher runs on the session bus and has a host registered with it
// (a short call; false without a bus). Main thread.
bool status_notifier_host_registered();

// Asks the session bus and the display now (a short call; false without either).
// Main thread (GDK).
bool tray_host_present();

}  // namespace vardel::shell::session
