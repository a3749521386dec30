#pragma once
// Vardel in the desktop session: the watch over the sidecars with its notifications,
// the host's preferences and the mark of a run that ended connected, reconnect at
// start. One per primary instance; it lives until the process ends.
#include <functional>
#include <memory>
#include <optional>

#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/host/command_admission.hpp"
#include "shell/host/host_preferences.hpp"
#include "shell/host/session_watch.hpp"
#include "shell/worker_pool.hpp"

namespace vardel::shell::host {

class DesktopSession {
 public:
  DesktopSession(std::shared_ptr<AppState> state, WorkerPool& workers);
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Runs a command of any transport (on a worker), then looks at the state again. Once
  // the session winds down, a command is refused with "Vardel is quitting".
  CommandAnswer run_command(const std::string& name, const nlohmann::json& args);

  // Once the data root is this process's: connects again when the preferences ask for it.
  void start();

  // Any thread but the main one: a new view without a command (the tray's first).
  void refresh_view() { watch_.rescan(); }

  // Main thread: what Quit in the tray does before the program ends: lets no further
  // command in, waits for those that run (a connect in flight ends first), then
  // disconnects whatever is connected, however it came to be, which stops the running
  // shares too (on a worker); then calls `then` on the main loop.
  void wind_down(std::function<void()> then);

  // Main thread: called after each new view (the tray follows it).
  void on_view(std::function<void()> changed) { view_changed_ = std::move(changed); }

  HostPreferencesFile& preferences() { return preferences_; }
  // Main thread: the latest view of the state.
  const std::optional<SessionView>& view() const { return view_; }

 private:
  void viewed(const SessionView& view);

  std::shared_ptr<AppState> state_;
  WorkerPool& workers_;
  CommandAdmission admission_;
  HostPreferencesFile preferences_;
  SessionWatch watch_;
  std::optional<SessionView> view_;
  std::function<void()> view_changed_;
};

}  // namespace vardel::shell::host
