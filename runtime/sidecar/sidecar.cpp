/*
 * Runs a sidecar as a child process from launch to readiness, and ends it again, or ends one known
 * only by its pid file. start_sidecar works out the identity before anything else, because
 * clearing a leftover depends on it, then prepares, finds the program, launches it and polls. Both
 * stop_sidecar overloads finish in stop_recorded, which deals with the recorded process before it
 * decides about the pid file.
 */
#include "runtime/sidecar/sidecar.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/quiet_removal.hpp"
#include "platform/processes.hpp"
#include "runtime/process/port_probe.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/tunnel/engine_stop.hpp"
#include "runtime/process/own_processes.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Every wait runs, whatever the earlier ones answered.
bool ports_become_free(const HeldPorts& held) {
  const ProbeTiming probe{};
  bool all_free = true;
  for (std::uint16_t port : held.ports) {
    if (!wait_for_port(held.host, port, false, held.wait, probe)) all_free = false;
  }
  return all_free;
}

// Two rounds of waiting with one kill between them. With two ports that stay held and a wait of
// 3000 ms, a round can take about 6 s and the whole call about 12 s. An empty port list counts as
// free at once.
bool ports_released(const HeldPorts& held) {
  if (ports_become_free(held)) return true;
  kill_stale_listeners(held.ports, held.spared ? held.spared() : std::vector<std::uint32_t>{});
  return ports_become_free(held);
}

// The steps after the child: the recorded process, then the pid file.
void stop_recorded(const fs::path& pid_path, const SidecarIdentity& identity, const SidecarStop& steps) {
  std::optional<std::uint32_t> pid;
  // Read before the recorded process is dealt with, so the check further down asks about the
  // process the file named when the stop began.
  if (steps.pid_file == PidFileAfterStop::remove_once_ended) pid = read_pid_file(pid_path);
  std::optional<RecordedProcess> verdict;
  if (steps.end_recorded) verdict = kill_recorded_process(pid_path, identity);
  switch (steps.pid_file) {
    case PidFileAfterStop::remove:
      common::remove_ignoring_failure(pid_path);
      break;
    case PidFileAfterStop::keep:
      break;
    case PidFileAfterStop::remove_once_ports_free:
      if (ports_released(steps.held_ports)) common::remove_ignoring_failure(pid_path);
      break;
    case PidFileAfterStop::remove_once_ended:
      // Leaving here keeps the file. Without end_recorded the verdict is empty, which compares
      // unequal to stale, so a process still running keeps its file. A file that gave no pid is
      // removed.
      if (verdict != RecordedProcess::stale && pid && platform::process_running(*pid)) break;
      common::remove_ignoring_failure(pid_path);
      break;
  }
}

enum class Waited { ready, refused, not_ready };

struct WaitOutcome {
  Waited how = Waited::not_ready;
  std::string refusal;
};

// The deadline is tested only between passes, so a slow ready() can run past it. With 12000 ms and
// 150 ms there are at most 80 passes. The child is checked first, so an ended one is never asked
// whether it is ready.
WaitOutcome wait_until_ready(platform::ChildProcess& child, const SidecarStart& start) {
  const auto deadline = Clock::now() + start.wait.deadline;
  while (Clock::now() < deadline) {
    if (child_ended(child)) break;
    Readiness answer = start.ready();
    if (answer.state == Readiness::State::ready) return {Waited::ready, {}};
    if (answer.state == Readiness::State::refused) return {Waited::refused, std::move(answer.refusal)};
    std::this_thread::sleep_for(start.wait.poll_interval);
  }
  return {};
}

std::expected<SidecarProgram, std::string> looked_up_program(const SidecarStart& start) {
  auto command = resolve_sidecar_command(start.layout, start.kind, start.config_path);
  if (!command) return std::unexpected(command.error());
  return SidecarProgram{std::move(*command), SidecarPrivileges::none};
}

}  // namespace

bool child_ended(platform::ChildProcess& child) {
  auto exited = child.has_exited();
  return !exited || *exited;
}

std::optional<std::uint32_t> read_pid_file(const fs::path& pid_file) {
  std::ifstream in(pid_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return pid_from_pid_file(text);
}

void stop_sidecar(RunningSidecar& sidecar, const SidecarStop& steps) {
  // Whatever comes of asking, stop_child_process still runs. Both come before stop_recorded, whose
  // port waits can only succeed once the child has let go of its ports.
  if (steps.stop_child && steps.ask_first.count() > 0) ask_engine_to_end(sidecar.child, steps.ask_first);
  if (steps.stop_child) stop_child_process(sidecar.child);
  stop_recorded(sidecar.pid_path, sidecar.identity, steps);
}

void stop_sidecar(const fs::path& pid_path, const SidecarIdentity& identity, const SidecarStop& steps) {
  stop_recorded(pid_path, identity, steps);
}

std::expected<RunningSidecar, std::string> start_sidecar(const SidecarStart& start) {
  SidecarIdentity identity = sidecar_identity(start.layout, start.kind, start.config_path);
  // A supplied end_leftover replaces the default stop entirely, pid file removal included.
  if (start.end_leftover) {
    start.end_leftover(identity);
  } else {
    stop_sidecar(start.pid_path, identity,
                 {.stop_child = false, .end_recorded = true, .pid_file = PidFileAfterStop::remove});
  }
  if (start.prepare) {
    if (auto prepared = start.prepare(); !prepared) return std::unexpected(prepared.error());
  }
  auto program = start.program ? start.program() : looked_up_program(start);
  if (!program) return std::unexpected(program.error());
  auto child = launch_sidecar(program->command, start.log_path, program->privileges);
  if (!child) return std::unexpected(child.error());

  RunningSidecar sidecar{std::move(*child), start.log_path, start.pid_path, std::move(identity), start.kind};
  WaitOutcome waited = wait_until_ready(sidecar.child, start);
  switch (waited.how) {
    case Waited::ready:
      return sidecar;
    case Waited::refused:
      stop_sidecar(sidecar, start.stop_when_refused);
      return std::unexpected(std::move(waited.refusal));
    case Waited::not_ready:
      break;
  }
  // The message is built after the stop. not_ready_message and ready have no default, and calling
  // an empty std::function throws, so both must be set.
  stop_sidecar(sidecar, start.stop_when_not_ready);
  return std::unexpected(start.not_ready_message());
}

}  // namespace vardel::runtime
