#pragma once
// Vardel in the desktop session: the watch over the sidecars with its notifications,
// the host's preferences and the mark of a run that ended connected, reconnect at
// start. One per primary instance; it lives until the process ends.
#include <functional>
#include <memory>
#include <optional>

#include "shell/app_state.hpp"
#include "shell/command_service.hpp"
#include "shell/session/linux/desktop_notifier.hpp"
#include "shell/session/host_preferences.hpp"
#include "shell/session/linux/session_watch.hpp"

namespace vardel::shell::session {

class DesktopSession {
 public:
  // After every command of `commands` (any transport's) the session looks at the state
  // again; the watch's own refreshes go through `commands` too.
  DesktopSession(std::shared_ptr<AppState> state, CommandService& commands);
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Once the data root is this process's: connects again when the preferences ask for it.
  void start();

  // Main thread: what Quit in the tray does before the program ends: lets no further
  // command in, waits for those that run (a connect in flight ends first), then
  // disconnects whatever is connected, however it came to be, which stops the running
  // shares too (on a worker); then calls `then` on the main loop. Once it began, a
  // command is refused with "Vardel is quitting".
  void wind_down(std::function<void()> then);

  // Main thread: called after each new view (the tray follows it).
  void on_view(std::function<void()> changed) { view_changed_ = std::move(changed); }

  HostPreferencesFile& preferences() { return preferences_; }
  // Main thread: the notifications of this data root.
  DesktopNotifier& notifier() { return notifier_; }
  // Main thread: the latest view of the state.
  const std::optional<SessionView>& view() const { return view_; }

 private:
  void viewed(const SessionView& view);
  void notify_ends(const std::vector<runtime::UnexpectedEnd>& ends);

  std::shared_ptr<AppState> state_;
  CommandService& commands_;
  HostPreferencesFile preferences_;
  DesktopNotifier notifier_;
  SessionWatch watch_;
  std::optional<SessionView> view_;
  std::function<void()> view_changed_;
};

}  // namespace vardel::shell::session
