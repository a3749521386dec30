#pragma once
// Whether a process named by a pid file (or found by a scan) is still the sidecar this
// program started, and whether a process tree may be killed at all. Pure functions:
// the facts come from platform/ (the /proc files on Linux, the process list and
// command lines on Windows).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"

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

// ---- this system's rule ----

// What the process a pid file names (or one found by a scan) is: judge_linux_process
// on Linux, judge_windows_process on Windows. Facts are nothing when there is no such
// process.
RecordedProcess judge_sidecar_process(const std::optional<platform::ProcessFacts>& facts,
                                      const SidecarIdentity& identity);
// Whether a process listed under this image name may be the identity's sidecar, and
// so is worth asking for its command line: on Windows only the identity's image; on
// Linux any, since a sidecar is known by its command line alone.
bool image_may_be_sidecar(std::string_view image_name, const SidecarIdentity& identity);

// ---- Linux: the command line ----

// Whether the arguments hold the configuration flag immediately followed by the path.
bool arguments_name_config(std::span<const std::string> arguments, const SidecarIdentity& identity);

// Ours when its command line hands it our configuration file; gone when there is no
// such process (a zombie counts as none); stale otherwise, also when its command line
// cannot be read.
//
// When it started says nothing more: the configuration file lies in this data root's
// runtime folder, so a process that took over a recorded pid is another program
// without that path, and its start time is not needed to tell it. Nor could it be
// trusted: the kernel's boot time, from which a start time on the wall clock is
// reckoned, moves with every step of the wall clock (NTP after a resume), while the
// pid file's time stays where it was written.
RecordedProcess judge_linux_process(const std::optional<platform::ProcessFacts>& facts,
                                    const SidecarIdentity& identity);

// ---- Windows: the system's process list ----

// What the system tells about the process a pid file names, or one it lists.
struct WindowsProcessFacts {
  // The file name of its program; nothing when there is no such process.
  std::optional<std::string> image_name;
  // Its arguments, program first; nothing when its command line cannot be read.
  std::optional<std::vector<std::string>> arguments;
};
// Ours when its image is the identity's and its arguments hand it our configuration
// file (the path compared ignoring ASCII case, as Windows names files); gone when there
// is no such process; stale otherwise, also when its command line cannot be read. A
// process of another data root or another user runs the same program with another
// configuration file, so it is never ours.
RecordedProcess judge_windows_process(const WindowsProcessFacts& facts, const SidecarIdentity& identity);
// Ours when the image name (nothing when no such process) equals the identity's
// image name, ignoring ASCII case.
RecordedProcess judge_windows_image(const std::optional<std::string>& image_name, const SidecarIdentity& identity);
// The image name Windows shows for a program path: its file name, lower-cased, with
// ".exe" added when it has no extension (CreateProcess runs "go" as go.exe).
std::string image_name_of_program(std::string_view program_file_name);

// ---- the kill guard ----

// Whether the tree of this pid may be killed: never pid 0 or 1, never an id that
// does not fit a positive process id (kill(-1, ...) would reach every process), and
// never this process or one of its ancestors (lineage: this process first).
bool tree_kill_allowed(std::uint32_t pid, std::span<const std::uint32_t> lineage);

}  // namespace vardel::runtime
