#include "shell/session/linux/session_watch.hpp"

#include <glib.h>

#include "platform/linux/process_descriptor.hpp"
#include "runtime/refresh/refresh.hpp"
#include "shell/gtk/main_loop.hpp"

namespace vardel::shell::session {

namespace {

// Under the runtime lock no ChildProcess reaps its child, so each pid still names our
// own child (ended or not) while its descriptor is opened.
std::vector<WatchedChild> recorded_children(runtime::RuntimeState& state) {
  std::vector<WatchedChild> children;
  for (auto pid : runtime::live_child_pids(state)) {
    auto descriptor = platform::open_process_descriptor(pid);
    children.push_back(WatchedChild{pid, descriptor ? std::move(*descriptor) : nullptr});
  }
  return children;
}

// The stored selection and mode, read without the record-file lock (every write
// replaces the file whole); a file that cannot be read leaves them out.
void add_records(SessionView& view, const store::StoragePaths& paths) {
  auto settings = store::load_settings(paths);
  auto profiles = store::load_profiles(paths);
  if (!settings || !profiles) return;
  if (view.phase != runtime::ConnectionPhase::connected) view.mode = settings->connection_mode;
  const auto* selected = settings->selected_profile_id ? &*settings->selected_profile_id : nullptr;
  for (const auto& profile : *profiles) {
    if (selected != nullptr ? profile.id == *selected : true) {
      view.selected_profile_name = profile.name;
      break;
    }
  }
}

SessionView view_of(const runtime::RuntimeState& state, const store::StoragePaths& paths) {
  SessionView view;
  view.phase = state.phase;
  if (state.helper) view.mode = state.helper->mode;
  for (const auto& entry : state.running_shares) view.running_shares.push_back(entry.first);
  add_records(view, paths);
  return view;
}

}  // namespace

// What one look at the state under the lock found, for the main loop.
struct SessionWatch::Round {
  std::vector<WatchedChild> children;
  std::vector<runtime::UnexpectedEnd> ended;
  SessionView view;
};

SessionWatch::SessionWatch(std::shared_ptr<AppState> state, CommandService& commands, Ended on_ended,
                           Viewed on_view)
    : state_(std::move(state)),
      commands_(commands),
      on_ended_(std::move(on_ended)),
      on_view_(std::move(on_view)),
      children_([this](std::uint32_t) { commands_.submit_session_job([this] { refresh_status(); }); }) {}

void SessionWatch::take_round(runtime::RuntimeState& state) {
  auto round = std::make_shared<Round>(
      Round{recorded_children(state), std::move(state.unexpected_ends), view_of(state, state_->paths)});
  state.unexpected_ends.clear();
  gtk::on_main_loop([this, round] {
    children_.watch(std::move(round->children));
    ++rounds_taken_;
    if (!round->ended.empty() && on_ended_) on_ended_(round->ended);
    if (on_view_) on_view_(round->view);
  });
}

void SessionWatch::rescan() {
  auto guard = state_->runtime.lock();
  if (guard) take_round(**guard);
}

void SessionWatch::refresh_status() {
  auto guard = state_->runtime.lock();
  if (!guard) return;
  runtime::refresh_runtime_status(**guard, state_->paths);
  take_round(**guard);
}

}  // namespace vardel::shell::session
