#pragma once
// Real desktop components from Debian, run by a test on its own virtual display and
// session bus: GNOME Shell (its notification services and its window manager), the
// Xfce panel with its tray (a StatusNotifierWatcher and host) and the XEmbed system
// tray trayer. Each is ended, with what it started, when it goes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::e2e {

// GNOME Shell 43 as the X11 window and compositing manager of the display, on the
// session bus of the test, with a system bus of its own (it wants logind's there and
// does without). Its unsafe mode lets the test look inside through org.gnome.Shell.Eval.
class GnomeShell {
 public:
  // `environment` is the test's (its HOME and XDG folders, DISPLAY, the session bus).
  GnomeShell(const std::vector<std::string>& environment, const std::filesystem::path& dir);
  GnomeShell(const GnomeShell&) = delete;
  GnomeShell& operator=(const GnomeShell&) = delete;
  ~GnomeShell();

  // Its tray: the AppIndicator extension from Debian, a StatusNotifierWatcher and host.
  void enable_app_indicators();
  // Runs JavaScript in the shell; its value, as JSON. Throws when the shell refuses it.
  nlohmann::json eval(const std::string& script) const;
  // The notifications in the message tray: title, body, icon, the source's title and app id.
  nlohmann::json notifications() const;
  std::string log() const;

 private:
  std::filesystem::path dir_;
  test_support::TempDir socket_dir_;  // a short path: a socket's name has room for 107 bytes
  std::unique_ptr<Background> system_bus_;
  std::unique_ptr<Background> shell_;
};

// xfce4-panel 4.18 with one plugin, its system tray, and the settings service it reads
// (xfconfd) on the test's bus, both with the test's folders. Like a panel at login, it
// registers its tray a while after it starts.
class XfcePanel {
 public:
  XfcePanel(const std::vector<std::string>& environment, const std::filesystem::path& dir,
            const std::filesystem::path& config_home);
  XfcePanel(const XfcePanel&) = delete;
  XfcePanel& operator=(const XfcePanel&) = delete;
  ~XfcePanel();
  // The items registered with its watcher, as "service/path" texts.
  std::vector<std::string> registered_items() const;

 private:
  std::unique_ptr<Background> settings_;
  std::unique_ptr<Background> panel_;
};

// dunst 1.9, a notification server of window managers without a desktop, with icons
// looked up in the test's hicolor folder; dunstctl drives it as a user's keys do.
class Dunst {
 public:
  Dunst(const std::vector<std::string>& environment, const std::filesystem::path& dir,
        const std::filesystem::path& config_home, const std::filesystem::path& icon_dir);
  Dunst(const Dunst&) = delete;
  Dunst& operator=(const Dunst&) = delete;
  ~Dunst();
  // dunstctl with these arguments; its standard output.
  std::string ctl(const std::vector<std::string>& arguments) const;
  // What dunst keeps of the notifications it closed (dunstctl history), newest first:
  // one object per notification, each field's value as dunst gives it.
  nlohmann::json history() const;

 private:
  std::vector<std::string> environment_;
  std::unique_ptr<Background> process_;
};

// trayer, a panel with only an XEmbed system tray: it owns _NET_SYSTEM_TRAY_S0 once it runs.
class Trayer {
 public:
  Trayer(const std::vector<std::string>& environment, const std::filesystem::path& dir);
  ~Trayer();
  bool running() { return process_->running(); }

 private:
  std::unique_ptr<Background> process_;
};

// Whether a name has an owner on the session bus.
bool name_owned(const std::string& name);
// The items registered with the session's StatusNotifierWatcher, as "service/path" texts.
std::vector<std::string> registered_tray_items();
// The process that owns a bus name (0 when none).
std::uint32_t bus_name_pid(const std::string& name);

// Whether the display's system tray selection (_NET_SYSTEM_TRAY_S0) has an owner.
bool system_tray_owned(const std::string& display);

}  // namespace vardel::e2e
