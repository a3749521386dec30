/*
 * Starts the helper step by step within one function: clear leftovers, check the ports, write the
 * configuration, launch, then poll the listen state until its ports accept connections. Each step
 * that fails returns an error text, and failures after the launch stop the child first. The pid
 * and listen state files link one run to the next, so both are removed before a new helper starts.
 * On success the caller receives the child process together with its real ports and identity.
 */
#include "runtime/helper_sidecar.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include "common/quiet_removal.hpp"
#include "store/file_io.hpp"
#include "runtime/helper_config.hpp"
#include "runtime/log_tail.hpp"
#include "runtime/process_inspection.hpp"
#include "runtime/sidecar_command.hpp"
#include "runtime/sidecar_launch.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

std::string port_text(std::uint16_t expected) { return expected == 0 ? "dynamic" : std::to_string(expected); }

void clear_earlier_run(const HelperFiles& files, const SidecarIdentity& identity,
                       const store::ClientProfile& profile) {
  // The kill finds its process through the pid file, so the file can be removed only afterwards.
  kill_recorded_process(files.pid, identity);
  common::remove_ignoring_failure(files.pid);
  // Without this, the wait loop could read the previous helper's ports and accept them as the new
  // one's.
  common::remove_ignoring_failure(files.listen_state);
  std::vector<std::uint16_t> ports;
  for (std::uint16_t port : {profile.http_port, profile.socks_port}) {
    // Port 0 stands for no fixed port, so there is no listener to look for.
    if (port != 0) ports.push_back(port);
  }
  kill_stale_listeners(ports);
}

std::expected<void, std::string> check_ports_free(const store::ClientProfile& profile) {
  // Gives back the port when it is taken and nothing otherwise; port 0 is not probed, as it cannot
  // conflict.
  auto held = [](std::uint16_t port) -> std::optional<std::uint16_t> {
    if (port != 0 && port_unavailable(kLoopback, port)) return port;
    return std::nullopt;
  };
  auto http = held(profile.http_port);
  auto socks = held(profile.socks_port);
  if (http || socks) return std::unexpected(port_conflict_message(http, socks));
  return {};
}

bool ports_open(const HelperListenState& state) {
  return wait_for_port(kLoopback, state.http_port, true, 1) && wait_for_port(kLoopback, state.socks_port, true, 1);
}

// A profile port of 0 matches any reported port, while a fixed one must match exactly.
bool acceptable(std::uint16_t expected, std::uint16_t reported) { return expected == 0 || expected == reported; }

// not_started covers an exited child, a failed exit query and a passed deadline alike; the caller
// reports them with the same text.
enum class WaitOutcome { ready, not_started };

struct WaitResult {
  WaitOutcome outcome;
  // Meaningful only with the outcome ready; otherwise both ports are zero.
  HelperListenState ports;
};

WaitResult wait_for_listen_state(platform::ChildProcess& child, const HelperFiles& files,
                                 const HelperStartTiming& timing) {
  // The steady clock keeps the wait independent of changes to the system time. The deadline is
  // tested only between rounds, so a probe or sleep may run past it; 12000 ms with a 150 ms
  // interval allows at most 80 rounds.
  const auto deadline = Clock::now() + timing.ready_deadline;
  while (Clock::now() < deadline) {
    auto exited = child.has_exited();
    // A failed query ends the wait just as an exit does. Checking this in each round reports a
    // helper that dies early without using up the whole deadline.
    if (!exited || *exited) break;
    if (auto text = store::read_whole_file(files.listen_state)) {
      auto state = parse_helper_listen_state(*text);
      // Text that does not parse, a zero port or a port not yet open leads to another round, since
      // the helper may still be starting.
      if (state && state->http_port != 0 && state->socks_port != 0 && ports_open(*state)) {
        return {WaitOutcome::ready, *state};
      }
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
  return {WaitOutcome::not_started, {}};
}

}  // namespace

std::string port_conflict_message(std::optional<std::uint16_t> held_http, std::optional<std::uint16_t> held_socks) {
  std::string notes;
  if (held_http) notes += "HTTP " + std::to_string(*held_http);
  // The comma appears only when an HTTP note precedes it, as in "HTTP 28167, SOCKS 28168".
  if (held_socks) notes += (notes.empty() ? "" : ", ") + std::string("SOCKS ") + std::to_string(*held_socks);
  return "configured local port already in use: " + notes + "\nUpdate the profile or stop the conflicting process.";
}

std::string port_mismatch_message(std::uint16_t expected_http, std::uint16_t expected_socks, std::uint16_t got_http,
                                  std::uint16_t got_socks) {
  return "helper bound unexpected local ports (expected HTTP " + port_text(expected_http) + " / SOCKS " +
         port_text(expected_socks) + ", got HTTP " + std::to_string(got_http) + " / SOCKS " +
         std::to_string(got_socks) + ")";
}

std::expected<HelperStart, std::string> start_helper(const store::StoragePaths& paths,
                                                     const std::optional<fs::path>& resource_dir,
                                                     const store::ClientProfile& profile, store::ConnectionMode mode,
                                                     const HelperStartTiming& timing) {
  const HelperFiles files = helper_files(paths.runtime_dir, paths.logs_dir);
  // Built once and used three times: to end an earlier helper, to end the recorded one after a
  // port mismatch, and in the returned result.
  const SidecarIdentity identity = sidecar_identity(paths.runtime_dir, resource_dir, "helper", files.config);
  // Must precede the port check, or a leftover helper on the profile's own ports would be reported
  // as a conflict.
  clear_earlier_run(files, identity, profile);
  if (auto free = check_ports_free(profile); !free) return std::unexpected(free.error());

  std::string text;
  // dump throws when a string is not valid UTF-8, which text from the profile could cause; the
  // catch turns that into an ordinary error.
  try {
    text = build_helper_config(profile, files).dump(2);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("failed to serialize helper config: ") + error.what());
  }
  // The file has to be complete before the launch, because the command below is built with its
  // path.
  if (auto written = store::write_file_atomically(files.config, text); !written) {
    return std::unexpected("failed to write helper config: " + written.error());
  }

  auto command = resolve_sidecar_command(paths.runtime_dir, resource_dir, "helper", files.config);
  if (!command) return std::unexpected(command.error());
  auto child = launch_sidecar(*command, files.log);
  if (!child) return std::unexpected(child.error());

  WaitResult waited = wait_for_listen_state(*child, files, timing);
  if (waited.outcome == WaitOutcome::not_started) {
    // The child is stopped before the log tail is read, so lines it writes while ending can still
    // appear in the message.
    stop_child_process(*child);
    return std::unexpected("helper failed to start in " + std::string(store::to_string(mode)) + " mode\n" +
                           read_log_tail(files.log, kLogTailLines));
  }
  if (!acceptable(profile.http_port, waited.ports.http_port) ||
      !acceptable(profile.socks_port, waited.ports.socks_port)) {
    stop_child_process(*child);
    // The pid file can name a process other than the child launched here, so the recorded one is
    // ended as well.
    kill_recorded_process(files.pid, identity);
    return std::unexpected(port_mismatch_message(profile.http_port, profile.socks_port, waited.ports.http_port,
                                                 waited.ports.socks_port));
  }
  // Ownership of the child moves to the caller, who is responsible for stopping it from here on.
  return HelperStart{std::move(*child), files.log, files.pid, waited.ports.http_port, waited.ports.socks_port,
                     identity};
}

}  // namespace vardel::runtime
