#pragma once
// The tray item: a StatusNotifierItem with a D-Bus menu, through libayatana-appindicator3.
// Every menu item runs what the page would run, through the same command service.
#include <functional>
#include <memory>
#include <string>

#include "shell/session/tray_model.hpp"

namespace vardel::shell::session {

struct TrayActions {
  std::function<void()> toggle_window;
  std::function<void()> connect;
  std::function<void()> disconnect;
  std::function<void(store::ConnectionMode mode)> set_connection_mode;
  std::function<void(bool on)> set_start_at_login;
  std::function<void(bool on)> set_reconnect_at_start;
  std::function<void()> quit;
};

// Main thread only.
class Tray {
 public:
  explicit Tray(TrayActions actions);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  // Shows the model; items that did not change are left alone.
  void show(const TrayModel& model);

 private:
  struct Widgets;
  std::unique_ptr<Widgets> widgets_;
};

}  // namespace vardel::shell::session
