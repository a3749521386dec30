#pragma once
// Keeps the runtime state current while no page polls: the recorded sidecars are
// watched through process descriptors, and when one ends the status refresh runs at
// once on a worker, handed in through the command service (putting the system proxy
// back, clearing the record), exactly as a snapshot would have done it. The ends that
// any refresh noticed are handed to the main loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/snapshot/runtime_state.hpp"
#include "shell/app_state.hpp"
#include "shell/command_service.hpp"
#include "shell/session/session_view.hpp"
#include "shell/session/linux/child_watch.hpp"

namespace vardel::shell::session {

class SessionWatch {
 public:
  // Main thread: sidecars that ended on their own, as the refresh recorded them.
  using Ended = std::function<void(const std::vector<runtime::UnexpectedEnd>&)>;
  // Main thread: the view after every rescan and refresh.
  using Viewed = std::function<void(const SessionView&)>;

  // Lives as long as the main loop runs (its callbacks point at it).
  SessionWatch(std::shared_ptr<AppState> state, CommandService& commands, Ended on_ended = {}, Viewed on_view = {});
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // Any thread but the main one (it takes the runtime lock): watches the sidecars
  // recorded now and takes the ends noticed so far. Called after every command,
  // which may have started or stopped a sidecar, or refreshed the status.
  void rescan();

  // Main thread: how many rescans and refreshes the main loop took in so far.
  std::size_t rounds_taken() const { return rounds_taken_; }

 private:
  struct Round;
  void take_round(runtime::RuntimeState& state);
  void refresh_status();

  std::shared_ptr<AppState> state_;
  CommandService& commands_;
  Ended on_ended_;
  Viewed on_view_;
  ChildWatch children_;
  std::size_t rounds_taken_ = 0;
};

}  // namespace vardel::shell::session
