#pragma once
// Whether the desktop shows tray items: a StatusNotifierWatcher is registered on the
// session bus and says that a StatusNotifierHost is registered with it.
namespace vardel::shell::host {

inline constexpr const char* kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierWatcherPath = "/StatusNotifierWatcher";

// Asks the session bus now (a short call; false without a bus or a watcher).
bool tray_host_present();

}  // namespace vardel::shell::host
