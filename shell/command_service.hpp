#pragma once
// Every command call of the program, whichever way it comes in (the window's bridge,
// --stdio, the page server, the tray, the desktop session itself):
// - it runs as one job on the program's worker pool, and its answer goes to the
//   caller's callback on that worker;
// - one guard answers for a call that ends by an exception, with the command's
//   job-failure text (commands.hpp);
// - after each call the state is looked at again (the desktop session's rescan), as a
//   job of its own;
// - once closed (Quit in the tray), no call is let in: "Vardel is quitting".
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/command_admission.hpp"
#include "shell/commands.hpp"
#include "shell/worker_pool.hpp"
#include "store/records.hpp"

namespace vardel::shell {

struct AppState;

class CommandService {
 public:
  // Called on the worker that ran the call.
  using Answered = std::move_only_function<void(CommandAnswer answer)>;

  // `state` and `workers` outlive the service; so does the service every job it handed in.
  CommandService(AppState& state, WorkerPool& workers);
  CommandService(const CommandService&) = delete;
  CommandService& operator=(const CommandService&) = delete;

  // Any thread: the call as one job on the pool.
  void submit(std::string name, nlohmann::json args, Answered answered);

  // Any thread: for a transport that also reads its call on the worker (a request
  // line): `job` runs on the pool and calls run() itself.
  void submit_reading(WorkerPool::Job job);

  // Any thread: the desktop session's own work that is no command (the status refresh
  // after a sidecar ended), as one job on the pool.
  void submit_session_job(WorkerPool::Job job);

  // On a worker: one call to completion on the calling thread, guarded, then the
  // rescan handed to the pool.
  CommandAnswer run(std::string_view name, const nlohmann::json& args);

  // The desktop session's own calls.
  void connect(Answered answered);
  void disconnect(Answered answered);
  void set_connection_mode(store::ConnectionMode mode, Answered answered);

  // Once: what looks at the state after every call; runs on a worker.
  void rescan_with(std::function<void()> rescan) { rescan_ = std::move(rescan); }
  // Any thread: the rescan alone, as a job of its own (the first view, before any call).
  void rescan();

  // Lets no further call in, waits (on a worker) for those that run, so that a connect
  // in flight ends first, then disconnects whatever is connected and rescans once more
  // on that worker before it answers.
  void close_with_disconnect(Answered answered);
  bool closed() const { return admission_.closed(); }

  AppState& state() { return state_; }

 private:
  CommandAnswer guarded(std::string_view name, const nlohmann::json& args);

  AppState& state_;
  WorkerPool& workers_;
  CommandAdmission admission_;
  std::function<void()> rescan_;
};

}  // namespace vardel::shell
