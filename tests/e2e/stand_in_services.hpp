#pragma once
// Small stand-ins for the desktop's own services on the session bus, run by a test in
// a thread of its own: a StatusNotifierWatcher (a tray host that records the items
// that register) and org.freedesktop.Notifications (records every Notify call).
#include <gio/gio.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vardel::e2e {

struct RegisteredItem {
  std::string service;  // the unique bus name of the item's owner
  std::string path;     // its object path
};

struct Notification {
  std::string app_name;
  std::string summary;
  std::string body;
};

class StandInServices {
 public:
  // The notification server always runs; the watcher only when asked for.
  explicit StandInServices(bool with_watcher);
  StandInServices(const StandInServices&) = delete;
  StandInServices& operator=(const StandInServices&) = delete;
  ~StandInServices();

  std::optional<RegisteredItem> item() const;
  std::vector<Notification> notifications() const;

 private:
  void run(bool with_watcher);
  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path, const char* interface,
                               const char* property, GError** error, gpointer data);

  mutable std::mutex lock_;
  std::optional<RegisteredItem> item_;
  std::vector<Notification> notifications_;
  std::mutex ready_lock_;
  bool ready_ = false;
  std::string failure_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// A client of the tray item's D-Bus menu (com.canonical.dbusmenu), on its own connection.
struct MenuEntry {
  int id = 0;
  std::string label;
  std::string toggle_type;  // "", "checkmark" or "radio"
  int toggle_state = 0;     // 1: on
  bool enabled = true;
};

class TrayClient {
 public:
  // On the session bus of this process, or on the bus at `bus_address`.
  TrayClient();
  explicit TrayClient(const std::string& bus_address);
  ~TrayClient();
  TrayClient(const TrayClient&) = delete;
  TrayClient& operator=(const TrayClient&) = delete;
  // What the StatusNotifierWatcher on the bus (the tray host's) says: the items
  // registered with it, and whether a host shows them.
  std::vector<RegisteredItem> registered_items() const;
  bool host_registered() const;
  bool name_has_owner(const std::string& name) const;
  // The process that owns a bus name.
  std::optional<pid_t> owner_pid(const std::string& service) const;
  // The item's property (Title, IconName, Menu, ...) as text; empty when unreadable.
  std::string item_property(const RegisteredItem& item, const std::string& name) const;
  // The menu's entries in order, separators left out (GetLayout of the whole menu).
  std::vector<MenuEntry> layout(const RegisteredItem& item) const;
  // Clicks the entry whose label is `label`; false when there is none.
  bool click(const RegisteredItem& item, const std::string& label) const;

 private:
  std::string menu_path(const RegisteredItem& item) const;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace vardel::e2e
