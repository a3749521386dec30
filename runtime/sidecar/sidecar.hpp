#pragma once
// The one lifecycle of every sidecar. The helper, the tunnel engine and each share's
// gateway start through start_sidecar and stop through stop_sidecar; what differs per
// kind (what an earlier run left, the configuration, the readiness test, which steps
// a stop takes) is handed in by the kind's own file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime/process/process_identity.hpp"
#include "runtime/sidecar/sidecar_command.hpp"
#include "runtime/sidecar/sidecar_kind.hpp"
#include "runtime/sidecar/sidecar_launch.hpp"

namespace vardel::runtime {

// One sidecar this run started; the helper, tunnel and share records build on it.
struct RunningSidecar {
  platform::ChildProcess child;
  std::filesystem::path log_path;  // its standard output and error are appended here
  std::filesystem::path pid_path;  // the pid file it writes, if it writes one
  SidecarIdentity identity;        // what the pid file's process must be to be ended
  SidecarKind kind = SidecarKind::helper;
};

// Asks without waiting whether the child has ended; a child whose state cannot be
// read counts as ended.
bool child_ended(platform::ChildProcess& child);

// ---- stopping ----

// The process id a pid file holds (pid_from_pid_file); nothing when the file cannot be
// read or holds no process id.
std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& pid_file);

// What becomes of the pid file after a stop.
enum class PidFileAfterStop {
  remove,
  keep,
  // Removed once the held ports are free; kept while one is still held, so that the
  // next start ends what the file names.
  remove_once_ports_free,
  // Removed unless the process the file names still runs after the stop (it could not
  // be ended or judged) and is not another program: the next attempt reads it again.
  remove_once_ended,
};

// The ports a stopped sidecar listened on (for remove_once_ports_free).
struct HeldPorts {
  std::string host;
  std::vector<std::uint16_t> ports;
  // Each wait for the ports to become free.
  std::chrono::milliseconds wait{3000};
  // The processes this run still runs, asked only when a stale listener scan is due:
  // they and their descendants are spared.
  std::function<std::vector<std::uint32_t>()> spared;
};

// The steps of one stop, in this order. Every caller names each of them.
struct SidecarStop {
  // With stop_child: the child is first asked to end (SIGTERM) and given this long to
  // do so, as the engine needs to take its routing back. Zero: not asked.
  std::chrono::milliseconds ask_first{0};
  // stop_child_process: the child's process tree, then the child itself, waited for.
  bool stop_child = false;
  // kill_recorded_process: the process the pid file names, if it is still this sidecar.
  bool end_recorded = false;
  // remove_once_ports_free first waits for every held port (each wait runs); when one
  // stays held, the stale listeners on the ports are ended and the waits repeat.
  PidFileAfterStop pid_file = PidFileAfterStop::keep;
  HeldPorts held_ports{};
};

// Stops this run's sidecar. Never fails: each step ignores its own errors.
void stop_sidecar(RunningSidecar& sidecar, const SidecarStop& steps);
// The same for a sidecar an earlier run left, known only by its pid file: there is no
// child, so stop_child does not apply.
void stop_sidecar(const std::filesystem::path& pid_path, const SidecarIdentity& identity, const SidecarStop& steps);

// ---- starting ----

// One answer of a kind's readiness test.
struct Readiness {
  enum class State { waiting, ready, refused };
  State state = State::waiting;
  std::string refusal;  // with refused: the start's failure text

  static Readiness waiting() { return {}; }
  static Readiness ready() { return {State::ready, {}}; }
  static Readiness refused(std::string text) { return {State::refused, std::move(text)}; }
};

// The program to launch and what it may do beyond an ordinary program.
struct SidecarProgram {
  LaunchCommand command;
  SidecarPrivileges privileges = SidecarPrivileges::none;
};

struct ReadyWait {
  std::chrono::milliseconds deadline;
  std::chrono::milliseconds poll_interval;
};

// One start of a sidecar. The steps run in this order:
//   1. the identity (sidecar_identity) of the kind's program with the configuration;
//   2. end_leftover: what an earlier run left of this sidecar;
//   3. prepare: free ports, folders, the configuration file;
//   4. program: the command, then launch_sidecar with the log;
//   5. ready, once per pass while the child runs and the deadline has not passed.
// A failure of step 3 or 4 is the answer, with nothing launched. After the launch the
// child is stopped with the steps named for the way it failed, then the answer given.
struct SidecarStart {
  SidecarKind kind = SidecarKind::helper;
  SidecarLayout layout;
  std::filesystem::path config_path;
  std::filesystem::path log_path;
  std::filesystem::path pid_path;
  // Empty: the pid file's process, if it is still this sidecar, and the pid file.
  std::function<void(const SidecarIdentity&)> end_leftover;
  // Empty: nothing to prepare.
  std::function<std::expected<void, std::string>()> prepare;
  // Empty: the sidecar lookup for the kind (resolve_sidecar_command), no privileges.
  std::function<std::expected<SidecarProgram, std::string>()> program;
  std::function<Readiness()> ready;
  ReadyWait wait{std::chrono::milliseconds(12000), std::chrono::milliseconds(150)};
  // The child ended, could not be asked, or the deadline passed: these steps, then the
  // message (read after the stop, so that it sees the whole log).
  SidecarStop stop_when_not_ready;
  std::function<std::string()> not_ready_message;
  // The readiness test refused what the sidecar reported: these steps, then the refusal.
  SidecarStop stop_when_refused;
};

std::expected<RunningSidecar, std::string> start_sidecar(const SidecarStart& start);

}  // namespace vardel::runtime
