#pragma once
// Whether a process named by a pid file (or found by a scan) is still the sidecar this
// program started, and whether a process tree may be killed at all. Pure functions:
// the facts come from platform/ (the /proc files on Linux, tasklist on Windows).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::runtime {

// What this program gave a sidecar, by which it can be recognised later.
struct SidecarIdentity {
  // The option before the configuration path: "--config", or "-c" for the engine.
  std::string config_flag;
  // The configuration path as it was passed (display form).
  std::string config_path;
  // Lower-case file name of the program the sidecar lookup resolves for the kind
  // ("vardel-helper.exe"); what Windows reports as the image name.
  std::string image_name;

  friend bool operator==(const SidecarIdentity&, const SidecarIdentity&) = default;
};

// What a pid file's process turned out to be.
enum class RecordedProcess {
  ours,   // the sidecar that wrote the file: it may be stopped
  stale,  // another program holds the pid now: the file is stale, nothing is killed
  gone,   // no such process (or nothing can be learnt): nothing to do
};

// ---- Linux: /proc ----

// Start time of the process in clock ticks after boot: field 22 of /proc/PID/stat.
// The command name (field 2) may hold spaces and parentheses, so fields are counted
// after its last ")".
std::optional<std::uint64_t> start_ticks_from_stat(std::string_view stat);
// Whether /proc/PID/stat describes a process that has ended (state Z or X).
bool stat_says_ended(std::string_view stat);
// The boot time in seconds since the epoch: the "btime" line of /proc/stat.
std::optional<std::int64_t> boot_time_from_system_stat(std::string_view system_stat);
// The arguments of /proc/PID/cmdline, each ended by a NUL byte (a last one without
// its NUL counts as well).
std::vector<std::string> arguments_from_command_line(std::string_view command_line);
// Whether the arguments hold the configuration flag immediately followed by the path.
bool arguments_name_config(std::span<const std::string> arguments, const SidecarIdentity& identity);

using SystemTime = std::chrono::system_clock::time_point;
// The process's start on the wall clock: boot time plus start ticks.
SystemTime process_start_time(std::int64_t boot_time_seconds, std::uint64_t start_ticks, long ticks_per_second);
// The boot time is known to the second only, so a start up to one second after the
// pid file was written still counts as "no later".
inline constexpr std::chrono::seconds kStartTimeSlack{1};
bool started_no_later_than(SystemTime started, SystemTime pid_file_written);

// What /proc tells about the process a pid file names (texts missing when unreadable).
struct LinuxProcessFacts {
  std::optional<std::string> stat;
  std::optional<std::string> command_line;
  std::optional<std::string> system_stat;
  long ticks_per_second = 0;
};
// Ours when its command line hands it our configuration file and it started no later
// than the pid file was written (with the slack above); gone when there is no such
// process; stale otherwise, also when its facts cannot be read.
RecordedProcess judge_linux_process(const LinuxProcessFacts& facts, SystemTime pid_file_written,
                                    const SidecarIdentity& identity);

// ---- Windows: tasklist ----

// Ours when the image name tasklist reports (lower-cased, nothing when no task
// matched) equals the identity's image name, ignoring ASCII case.
RecordedProcess judge_windows_image(const std::optional<std::string>& lower_image_name,
                                    const SidecarIdentity& identity);
// The image name tasklist shows for a program path: its file name, lower-cased, with
// ".exe" added when it has no extension (CreateProcess runs "go" as go.exe).
std::string image_name_of_program(std::string_view program_file_name);
// The pids of `tasklist /FI "IMAGENAME eq NAME" /FO CSV /NH`: the second field of
// every CSV line; lines beginning with "INFO:" and lines that do not parse are skipped.
std::vector<std::uint32_t> pids_from_tasklist(std::string_view output);

// ---- the kill guard ----

// Whether the tree of this pid may be killed: never pid 0 or 1, never an id that
// does not fit a positive process id (kill(-1, ...) would reach every process), and
// never this process or one of its ancestors (lineage: this process first).
bool tree_kill_allowed(std::uint32_t pid, std::span<const std::uint32_t> lineage);

}  // namespace vardel::runtime
