/*
 * Connects the sidecar watch, the preferences, the notifier and the command service. Finished
 * commands trigger a rescan, whose results come back as ended sidecars to notify about and as a
 * view to store, compare and pass on.
 */
#include "shell/session/linux/desktop_session.hpp"

#include <glib.h>

#include <iostream>

#include "shell/gtk/main_loop.hpp"
#include "shell/session/notices.hpp"
#include "shell/session/session_preferences.hpp"

namespace vardel::shell::session {

// The state pointer is copied rather than moved, since later initialisers still read the
// parameter.
DesktopSession::DesktopSession(std::shared_ptr<AppState> state, CommandService& commands)
    : state_(state),
      commands_(commands),
      preferences_(state->paths.config_dir),
      watch_(
          state, commands,
          [this](const std::vector<runtime::UnexpectedEnd>& ends) { notify_ends(ends); },
          [this](const SessionView& view) { viewed(view); }) {
  commands_.rescan_with([this] { watch_.rescan(); });
}

void DesktopSession::start() {
  const auto preferences = preferences_.load();
  if (!should_reconnect(preferences)) return;
  commands_.connect([this](CommandAnswer answer) {
    // A failure caused by quitting is not announced. Other failures hop to the main loop, the only
    // thread that may use the notifier.
    if (!answer && !commands_.closed()) {
      gtk::on_main_loop([this, notice = reconnect_failed_notice(answer.error())] { notifier_.send(notice); });
    }
  });
}

void DesktopSession::notify_ends(const std::vector<runtime::UnexpectedEnd>& ends) {
  auto shares = store::load_shares(state_->paths);
  for (const auto& end : ends) {
    // When the shares cannot be loaded the notice still goes out, built with an empty list.
    notifier_.send(notice_for(end, shares ? *shares : std::vector<store::SharedProxy>{}));
  }
}

void DesktopSession::viewed(const SessionView& view) {
  // Compared before view_ is overwritten; the first view counts as a change.
  const bool phase_changed = !view_ || view_->phase != view.phase;
  view_ = view;
  if (phase_changed) follow_connection(preferences_, view.phase);
  if (view_changed_) view_changed_();
}

void DesktopSession::wind_down(std::function<void()> then) {
  // The last rescan reaches the main loop before the end does, so that the end is
  // recorded as disconnected.
  commands_.close_with_disconnect(
      [then = std::move(then)](CommandAnswer) mutable { gtk::on_main_loop(std::move(then)); });
}

}  // namespace vardel::shell::session
