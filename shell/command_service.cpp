/*
 * Runs command calls as jobs on the worker pool and hands each answer to its callback there. A
 * submitted call passes through run, which takes a ticket, invokes the command under the exception
 * guard and queues a rescan. Closing shuts admission first and then lets a worker wait for the
 * outstanding tickets before it disconnects.
 */
#include "shell/command_service.hpp"

#include <exception>
#include <utility>

#include "shell/app_state.hpp"

namespace vardel::shell {

CommandService::CommandService(AppState& state, WorkerPool& workers) : state_(state), workers_(workers) {}

void CommandService::submit(std::string name, nlohmann::json args, Answered answered) {
  // The lambda is mutable because the callback it owns is move-only and is called through a
  // non-const operator.
  workers_.submit([this, name = std::move(name), args = std::move(args), answered = std::move(answered)]() mutable {
    answered(run(name, args));
  });
}

void CommandService::submit_reading(WorkerPool::Job job) { workers_.submit(std::move(job)); }

void CommandService::submit_session_job(WorkerPool::Job job) { workers_.submit(std::move(job)); }

CommandAnswer CommandService::guarded(std::string_view name, const nlohmann::json& args) {
  try {
    return invoke_command(state_, name, args);
  } catch (const std::exception& failure) {
    return std::unexpected(command_failure(name, failure.what()));
  } catch (...) {
    return std::unexpected(command_failure(name, "unknown failure"));
  }
}

CommandAnswer CommandService::run(std::string_view name, const nlohmann::json& args) {
  // The ticket lives until run returns, so the closing job cannot start its disconnect while this
  // call is still working.
  const auto ticket = admission_.admit();
  if (!ticket) return std::unexpected(std::string("Vardel is quitting"));
  auto answer = guarded(name, args);
  // The rescan waits for the runtime lock, which a slow call (a connect) may hold for
  // seconds: a job of its own, so that this answer is never held back behind it.
  rescan();
  return answer;
}

void CommandService::connect(Answered answered) {
  submit(std::string(kConnectCommand), nlohmann::json::object(), std::move(answered));
}

void CommandService::disconnect(Answered answered) {
  submit(std::string(kDisconnectCommand), nlohmann::json::object(), std::move(answered));
}

void CommandService::set_connection_mode(store::ConnectionMode mode, Answered answered) {
  submit(std::string(kSetConnectionModeCommand), nlohmann::json{{"mode", std::string(store::to_string(mode))}},
         std::move(answered));
}

void CommandService::rescan() {
  if (rescan_) workers_.submit([this] { rescan_(); });
}

void CommandService::close_with_disconnect(Answered answered) {
  admission_.close();
  workers_.submit([this, answered = std::move(answered)]() mutable {
    admission_.wait_until_idle();
    // Calls guarded directly, since run would be refused a ticket now that admission is closed.
    auto answer = guarded(kDisconnectCommand, nlohmann::json::object());
    if (rescan_) rescan_();
    answered(std::move(answer));
  });
}

}  // namespace vardel::shell
