#pragma once
// The tray item: a StatusNotifierItem with a D-Bus menu, through libayatana-appindicator3.
// Every menu item runs what the page would run, through the same command table.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/host/tray_model.hpp"

namespace vardel::shell::host {

struct TrayActions {
  std::function<void()> toggle_window;
  // A command of the command table, with its arguments.
  std::function<void(const std::string& name, const nlohmann::json& args)> run;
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

}  // namespace vardel::shell::host
