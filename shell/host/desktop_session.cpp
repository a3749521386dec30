#include "shell/host/desktop_session.hpp"

#include <glib.h>

#include <iostream>

#include "shell/host/main_loop.hpp"
#include "shell/host/notices.hpp"
#include "shell/host/session_preferences.hpp"

namespace vardel::shell::host {

namespace {

void notify_ends(const store::StoragePaths& paths, const std::vector<runtime::UnexpectedEnd>& ends) {
  auto shares = store::load_shares(paths);
  for (const auto& end : ends) {
    send_notice(notice_for(end, shares ? *shares : std::vector<store::SharedProxy>{}));
  }
}

void on_main_loop_notice(Notice notice) {
  on_main_loop([notice = std::move(notice)] { send_notice(notice); });
}

}  // namespace

DesktopSession::DesktopSession(std::shared_ptr<AppState> state, WorkerPool& workers)
    : state_(state),
      workers_(workers),
      preferences_(state->paths.config_dir),
      watch_(
          state, workers,
          [paths = state->paths](const std::vector<runtime::UnexpectedEnd>& ends) { notify_ends(paths, ends); },
          [this](const SessionView& view) { viewed(view); }) {}

CommandAnswer DesktopSession::run_command(const std::string& name, const nlohmann::json& args) {
  const auto ticket = admission_.admit();
  if (!ticket) return std::unexpected(std::string("Vardel is quitting"));
  auto answer = invoke_command(*state_, name, args);
  // The next look waits for the runtime lock, which a slow call (a connect) may hold
  // for seconds: on a worker, so that this answer is never held back behind it.
  workers_.submit([this] { watch_.rescan(); });
  return answer;
}

void DesktopSession::start() {
  const auto preferences = preferences_.load();
  if (!should_reconnect(preferences)) return;
  workers_.submit([this] {
    auto answer = run_command("connect", nlohmann::json::object());
    if (!answer && !admission_.closed()) on_main_loop_notice(reconnect_failed_notice(answer.error()));
  });
}

void DesktopSession::viewed(const SessionView& view) {
  const bool phase_changed = !view_ || view_->phase != view.phase;
  view_ = view;
  if (phase_changed) follow_connection(preferences_, view.phase);
  if (view_changed_) view_changed_();
}

void DesktopSession::wind_down(std::function<void()> then) {
  admission_.close();
  workers_.submit([this, then = std::move(then)]() mutable {
    admission_.wait_until_idle();
    (void)invoke_command(*state_, "disconnect", nlohmann::json::object());
    // The last look reaches the main loop before the end does, so that the end is
    // recorded as disconnected.
    watch_.rescan();
    on_main_loop(std::move(then));
  });
}

}  // namespace vardel::shell::host
