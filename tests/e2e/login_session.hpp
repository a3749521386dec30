#pragma once
// A desktop session as it is at login, private to one test: a session bus of its own
// (a dbus-daemon started in the test's home, so that what the bus starts on demand,
// dconf's settings service among them, keeps its files there and ends with it) and a
// real panel with its tray (xfce4-panel's StatusNotifierItem host) on the test's
// display, and on request a real notification server (dunst). Nothing of the session
// outlives the object.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/process.hpp"
#include "tests/e2e/stand_in_services.hpp"
#include "tests/e2e/xfce_panel_configuration.hpp"

namespace vardel::e2e {

class LoginSession {
 public:
  struct Options {
    bool notifications = false;  // dunst serves org.freedesktop.Notifications
  };
  // `environment` is the test home's; `log_dir` gets the bus's, the panel's and the
  // notification server's output.
  LoginSession(const std::vector<std::string>& environment, const std::filesystem::path& log_dir,
               Options options);
  LoginSession(const std::vector<std::string>& environment, const std::filesystem::path& log_dir)
      : LoginSession(environment, log_dir, Options{}) {}
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  const std::string& bus_address() const { return address_; }
  // A client of the tray on this session's bus.
  const TrayClient& tray() const { return *tray_; }
  // What the notification server showed so far (it is asked to close them, so that its
  // history holds them all), oldest first.
  std::vector<Notification> notifications() const;

 private:
  std::vector<std::string> environment_;
  std::unique_ptr<Background> bus_;
  std::string address_;
  std::unique_ptr<TrayClient> tray_;
  std::unique_ptr<Background> panel_;
  std::unique_ptr<Background> notifier_;
};

}  // namespace vardel::e2e
