/*
 * Detects helper and engine processes that still run although this run did not start them, words a
 * message about them and keeps that message current as they end. look_at_earlier_run puts the text
 * and the pids found into RuntimeState; follow_earlier_run later checks those stored pids and
 * rewrites both. The shared state is earlier_run: while it is empty, follow_earlier_run does
 * nothing.
 */
#include "runtime/connection/earlier_run.hpp"

#include "platform/processes.hpp"
#include "runtime/tunnel/engine_stop.hpp"
#include "runtime/connection/helper_config.hpp"
#include "runtime/process/process_identity.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/sidecar/sidecar.hpp"
#include "runtime/sidecar/sidecar_command.hpp"
#include "runtime/tunnel/tunnel.hpp"

namespace vardel::runtime {

namespace {

std::string pid_list(const std::vector<std::uint32_t>& pids) {
  std::string text;
  for (std::uint32_t pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
  return text;
}

}  // namespace

EarlierRunSidecars earlier_run_sidecars(const store::StoragePaths& paths,
                                        const std::optional<std::filesystem::path>& resource_dir) {
  EarlierRunSidecars found;
  const HelperFiles helper = helper_files(paths.runtime_dir, paths.logs_dir);
  // A recorded pid alone proves little, since the system can reuse the number, so the process must
  // also be judged ours by its identity.
  if (auto pid = read_pid_file(helper.pid)) {
    const auto identity = sidecar_identity(paths.runtime_dir, resource_dir, SidecarKind::helper, helper.config);
    if (judge_sidecar_process(platform::process_facts(*pid), identity) == RecordedProcess::ours) found.helper = *pid;
  }
  const auto engine =
      sidecar_identity(paths.runtime_dir, resource_dir, SidecarKind::engine, tunnel_files(paths).config);
  found.engines = running_sidecars_of(engine);
  return found;
}

std::optional<std::string> earlier_run_message(const EarlierRunSidecars& found) {
  const bool engine = !found.engines.empty();
  if (!found.helper && !engine) return std::nullopt;
  // Engines 12 and 34 give "pids 12, 34", and 12 alone gives "pid 12". With no engine the text
  // goes unused, as only the helper message remains.
  const std::string engine_pids = (found.engines.size() == 1 ? "pid " : "pids ") + pid_list(found.engines);
  if (found.helper && engine) {
    return "An earlier run of Vardel left its helper (pid " + std::to_string(*found.helper) +
           ") and its tunnel engine (" + engine_pids +
           ") running: all traffic of this machine still goes through their tunnel. Disconnect ends them and takes "
           "the tunnel's routing back.";
  }
  if (engine) {
    return "An earlier run of Vardel left its tunnel engine (" + engine_pids +
           ") running: it captures all traffic of this machine, and with no helper behind it every connection "
           "fails. Disconnect ends it and takes the tunnel's routing back.";
  }
  return "An earlier run of Vardel left its helper (pid " + std::to_string(*found.helper) +
         ") running, still serving its proxy ports. Disconnect ends it.";
}

void look_at_earlier_run(const store::StoragePaths& paths, const std::optional<std::filesystem::path>& resource_dir,
                         RuntimeState& state) {
  const EarlierRunSidecars found = earlier_run_sidecars(paths, resource_dir);
  // A running engine still needs its routing, so this is limited to the case where none was found;
  // a leftover helper does not prevent it.
  if (found.engines.empty()) remove_engine_leftover_routing();
  if (auto message = earlier_run_message(found)) {
    state.message = std::move(*message);
    state.earlier_run = found;
  }
}

void follow_earlier_run(RuntimeState& state) {
  if (!state.earlier_run) return;
  // Changes are made to a copy, so the stored record stays available for the comparisons below.
  EarlierRunSidecars running = *state.earlier_run;
  if (running.helper && !platform::process_running(*running.helper)) running.helper.reset();
  std::erase_if(running.engines, [](std::uint32_t pid) { return !platform::process_running(pid); });
  if (running == *state.earlier_run) return;
  // Acts only when the last engine has gone: from 12 and 34 to 34 only the message changes, from
  // 34 to none the routing is removed too.
  if (running.engines.empty() && !state.earlier_run->engines.empty()) {
    remove_engine_leftover_routing();
  }
  if (auto message = earlier_run_message(running)) {
    state.message = std::move(*message);
    state.earlier_run = running;
    return;
  }
  state.message = "Disconnected";
  state.earlier_run.reset();
}

}  // namespace vardel::runtime
