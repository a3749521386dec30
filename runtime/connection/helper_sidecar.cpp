/*
 * Describes the helper's launch to start_sidecar through callbacks and turns the result into a
 * process record. The prepare callback clears leftovers, checks the ports and writes the
 * configuration; the ready callback reads the listen state and probes the ports named there. The
 * callbacks share the file paths, the profile and one local listen state, which the ready callback
 * fills and start_helper reads after success.
 */
#include "runtime/connection/helper_sidecar.hpp"

#include <system_error>
#include <vector>

#include "common/quiet_removal.hpp"
#include "store/file_io.hpp"
#include "runtime/sidecar/config_file.hpp"
#include "runtime/connection/helper_config.hpp"
#include "runtime/snapshot/log_tail.hpp"
#include "runtime/process/port_probe.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/sidecar/sidecar.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Port 0 in a profile leaves the choice to the helper, so messages have no number to show for it.
std::string port_text(std::uint16_t expected) { return expected == 0 ? "dynamic" : std::to_string(expected); }

// What is left of an earlier helper besides its pid file: the listen state it wrote
// and sidecars of this program still listening on the profile's ports.
void clear_earlier_listeners(const HelperFiles& files, const store::ClientProfile& profile) {
  // A listen state left in place could be taken for the new helper's report and make it look ready
  // with old ports.
  common::remove_ignoring_failure(files.listen_state);
  std::vector<std::uint16_t> ports;
  for (std::uint16_t port : {profile.http_port, profile.socks_port}) {
    // Port 0 names no particular listener to look for: a profile with 28167 and 0 passes on 28167
    // alone.
    if (port != 0) ports.push_back(port);
  }
  kill_stale_listeners(ports);
}

std::expected<void, std::string> check_ports_free(const store::ClientProfile& profile) {
  // Returns the port itself when it is taken, so the message can name it. Both ports are probed
  // before the decision, so one message can cover both conflicts.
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

// An expected 0 accepts whatever was reported; an expected 28167 accepts 28167 and nothing else.
bool acceptable(std::uint16_t expected, std::uint16_t reported) { return expected == 0 || expected == reported; }

std::expected<void, std::string> write_config(const store::ClientProfile& profile, const HelperFiles& files) {
  return write_config_file(files.config, "helper", [&] { return build_helper_config(profile, files); });
}

// Ready once the listen state names two ports that accept connections; refused when
// they are not the profile's.
Readiness listen_state_readiness(const HelperFiles& files, const store::ClientProfile& profile,
                                 HelperListenState& reported) {
  auto text = store::read_whole_file(files.listen_state);
  // A file that cannot be read yet counts as waiting, not as a failure, because the helper writes
  // it only after its launch.
  if (!text) return Readiness::waiting();
  auto state = parse_helper_listen_state(*text);
  // The tests run from left to right, so ports are probed only once the text has parsed and both
  // numbers are nonzero.
  if (!state || state->http_port == 0 || state->socks_port == 0 || !ports_open(*state)) return Readiness::waiting();
  // Compared only after both ports accept connections. With 28167 expected, a reported 28168 is
  // refused; with 0 expected, 40000 is fine.
  if (!acceptable(profile.http_port, state->http_port) || !acceptable(profile.socks_port, state->socks_port)) {
    return Readiness::refused(
        port_mismatch_message(profile.http_port, profile.socks_port, state->http_port, state->socks_port));
  }
  // Written on the ready path only, so the caller may use it only after a successful start.
  reported = *state;
  return Readiness::ready();
}

}  // namespace

std::string port_conflict_message(std::optional<std::uint16_t> held_http, std::optional<std::uint16_t> held_socks) {
  std::string notes;
  if (held_http) notes += "HTTP " + std::to_string(*held_http);
  // The separator depends on whether HTTP was noted first: both held gives "HTTP 28167, SOCKS
  // 28168", SOCKS alone gives "SOCKS 28168".
  if (held_socks) notes += (notes.empty() ? "" : ", ") + std::string("SOCKS ") + std::to_string(*held_socks);
  return "configured local port already in use: " + notes + "\nUpdate the profile or stop the conflicting process.";
}

std::string port_mismatch_message(std::uint16_t expected_http, std::uint16_t expected_socks, std::uint16_t got_http,
                                  std::uint16_t got_socks) {
  return "helper bound unexpected local ports (expected HTTP " + port_text(expected_http) + " / SOCKS " +
         port_text(expected_socks) + ", got HTTP " + std::to_string(got_http) + " / SOCKS " +
         std::to_string(got_socks) + ")";
}

std::expected<HelperProcess, std::string> start_helper(const store::StoragePaths& paths,
                                                       const std::optional<fs::path>& resource_dir,
                                                       const store::ClientProfile& profile, store::ConnectionMode mode,
                                                       const HelperStartTiming& timing) {
  const HelperFiles files = helper_files(paths.runtime_dir, paths.logs_dir);
  // Declared before the launch because the ready callback fills it by reference. The callbacks
  // capture locals of this function, so they must not be kept beyond the call.
  HelperListenState reported;
  auto started = start_sidecar({
      .kind = SidecarKind::helper,
      .layout = sidecar_layout(paths.runtime_dir, resource_dir),
      .config_path = files.config,
      .log_path = files.log,
      .pid_path = files.pid,
      .prepare =
          [&]() -> std::expected<void, std::string> {
            // Clearing comes first, so that a port held by a leftover sidecar is not reported as a
            // conflict. The configuration comes last, so a real conflict leaves the existing file
            // untouched.
            clear_earlier_listeners(files, profile);
            if (auto free = check_ports_free(profile); !free) return free;
            return write_config(profile, files);
          },
      .ready = [&] { return listen_state_readiness(files, profile, reported); },
      .wait = {timing.ready_deadline, timing.poll_interval},
      // The pid file stays for the next start's cleanup.
      .stop_when_not_ready = {.stop_child = true, .end_recorded = false, .pid_file = PidFileAfterStop::keep},
      .not_ready_message =
          [&] {
            // Built in a callback, so the log tail can be read when the failure is reported and
            // not before the launch.
            return "helper failed to start in " + std::string(store::to_string(mode)) + " mode\n" +
                   read_log_tail(files.log, kLogTailLines);
          },
      .stop_when_refused = {.stop_child = true, .end_recorded = true, .pid_file = PidFileAfterStop::keep},
  });
  if (!started) return std::unexpected(started.error());
  HelperProcess helper{std::move(*started)};
  helper.profile_id = profile.id;
  // The reported ports are recorded, not the profile's: a profile port of 0 becomes the real
  // number, for example 40000.
  helper.http_port = reported.http_port;
  helper.socks_port = reported.socks_port;
  helper.mode = mode;
  return helper;
}

}  // namespace vardel::runtime
