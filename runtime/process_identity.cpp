/*
 * Parses the text of Linux /proc files and of Windows tasklist output, and judges from such facts
 * whether a process is still the recorded sidecar. For Linux, the process's stat line gives its
 * state and start ticks, the system stat gives the boot time, and the command line gives the
 * arguments. Together they must show a live process that was handed the configuration file and
 * started no later than the pid file was written, within a slack. Text that cannot be parsed leads
 * to gone or stale, not to ours.
 */
#include "runtime/process_identity.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"
#include "common/integer.hpp"
#include "runtime/tool_output.hpp"

namespace vardel::runtime {

namespace {

// The fields after the command name's closing parenthesis: state is the first,
// the start time the twentieth.
std::vector<std::string_view> fields_after_command(std::string_view stat) {
  // The command name may itself hold spaces and parentheses, so only the last ')' ends it: "7 (a)
  // b) S 1" leaves the fields "S" and "1".
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  return split_whitespace(stat.substr(close + 1));
}

// Indexes count from the field after the command name, so field n of the stat line sits at n - 3.
constexpr std::size_t kStateField = 0;       // field 3
constexpr std::size_t kStartTimeField = 19;  // field 22

// CSV fields of one tasklist line: each is quoted; quotes inside are doubled.
std::vector<std::string> csv_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    std::string field;
    if (line[i] == '"') {
      ++i;
      while (i < line.size()) {
        // A doubled quote stands for one quote inside the field and a single one closes it, so
        // "a""b" in quotes reads as a"b.
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(line[i++]);
      }
      while (i < line.size() && line[i] != ',') ++i;
    } else {
      while (i < line.size() && line[i] != ',') field.push_back(line[i++]);
    }
    fields.push_back(std::move(field));
    // A comma at the end of the line adds no empty last field: the loop ends once it is skipped.
    if (i < line.size() && line[i] == ',') ++i;
  }
  return fields;
}

}  // namespace

std::optional<std::uint64_t> start_ticks_from_stat(std::string_view stat) {
  auto fields = fields_after_command(stat);
  // Guards the index below: a line cut short has no start time.
  if (fields.size() <= kStartTimeField) return std::nullopt;
  return common::integer_or_none<std::uint64_t>(fields[kStartTimeField]);
}

bool stat_says_ended(std::string_view stat) {
  auto fields = fields_after_command(stat);
  // A line without fields counts as ended, which also keeps the state lookup within range.
  return fields.empty() || fields[kStateField] == "Z" || fields[kStateField] == "X";
}

std::optional<std::int64_t> boot_time_from_system_stat(std::string_view system_stat) {
  for (std::string_view line : lines_of(system_stat)) {
    auto fields = split_whitespace(line);
    if (fields.size() != 2 || fields[0] != "btime") continue;
    auto seconds = common::parse_integer<std::uint64_t>(fields[1]);
    // A larger value would turn negative in the cast. The first two-field btime line decides, so a
    // bad number there ends the search.
    if (!seconds || *seconds > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*seconds);
  }
  return std::nullopt;
}

std::vector<std::string> arguments_from_command_line(std::string_view command_line) {
  std::vector<std::string> arguments;
  while (!command_line.empty()) {
    // Arguments are ended by NUL bytes: "a\0b\0" gives two, with no empty one after the last NUL,
    // while "a\0\0b" keeps the empty one in the middle. A last argument without its NUL is kept
    // too.
    std::size_t end = command_line.find('\0');
    arguments.emplace_back(command_line.substr(0, end));
    if (end == std::string_view::npos) break;
    command_line.remove_prefix(end + 1);
  }
  return arguments;
}

bool arguments_name_config(std::span<const std::string> arguments, const SidecarIdentity& identity) {
  if (identity.config_flag.empty() || identity.config_path.empty()) return false;
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == identity.config_flag && arguments[i + 1] == identity.config_path) return true;
  }
  return false;
}

SystemTime process_start_time(std::int64_t boot_time_seconds, std::uint64_t start_ticks, long ticks_per_second) {
  using namespace std::chrono;
  // The cap keeps the multiplication by 1000 from overflowing. Multiplying before dividing keeps
  // fractions of a second: 250 ticks at 100 per second give 2500 ms.
  auto ticks = static_cast<std::int64_t>(std::min<std::uint64_t>(start_ticks, INT64_MAX / 1000));
  auto after_boot = milliseconds(ticks_per_second > 0 ? ticks * 1000 / ticks_per_second : 0);
  return SystemTime(seconds(boot_time_seconds)) + after_boot;
}

bool started_no_later_than(SystemTime started, SystemTime pid_file_written) {
  // A process that started after the file was written cannot have been the one recorded; the slack
  // absorbs small differences between the two times.
  return started <= pid_file_written + kStartTimeSlack;
}

RecordedProcess judge_linux_process(const LinuxProcessFacts& facts, SystemTime pid_file_written,
                                    const SidecarIdentity& identity) {
  // Must come first: a zombie still has a stat line, and without this check it would be judged by
  // its command line.
  if (!facts.stat || stat_says_ended(*facts.stat)) return RecordedProcess::gone;
  if (!facts.command_line || !arguments_name_config(arguments_from_command_line(*facts.command_line), identity)) {
    return RecordedProcess::stale;
  }
  auto ticks = start_ticks_from_stat(*facts.stat);
  auto boot = facts.system_stat ? boot_time_from_system_stat(*facts.system_stat) : std::nullopt;
  // The rate is checked here because process_start_time answers a rate of zero or less with the
  // boot time itself, which would make the process look old enough to be ours.
  if (!ticks || !boot || facts.ticks_per_second <= 0) return RecordedProcess::stale;
  auto started = process_start_time(*boot, *ticks, facts.ticks_per_second);
  return started_no_later_than(started, pid_file_written) ? RecordedProcess::ours : RecordedProcess::stale;
}

RecordedProcess judge_windows_image(const std::optional<std::string>& lower_image_name,
                                    const SidecarIdentity& identity) {
  if (!lower_image_name) return RecordedProcess::gone;
  // Keeps an identity without an image name from matching an empty reported name.
  if (identity.image_name.empty()) return RecordedProcess::stale;
  return common::equals_ignoring_ascii_case(*lower_image_name, identity.image_name) ? RecordedProcess::ours
                                                                                    : RecordedProcess::stale;
}

std::string image_name_of_program(std::string_view program_file_name) {
  std::string name = common::ascii_lowercase(program_file_name);
  if (name.empty()) return name;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) name += ".exe";
  return name;
}

std::vector<std::uint32_t> pids_from_tasklist(std::string_view output) {
  std::vector<std::uint32_t> pids;
  for (std::string_view line : lines_of(output)) {
    line = trim_whitespace(line);
    // When no process matches, tasklist prints an INFO: line instead of rows.
    if (line.empty() || line.starts_with("INFO:")) continue;
    auto fields = csv_fields(line);
    if (fields.size() < 2) continue;
    // The pid is the second column: "x.exe","42" yields 42. A row whose second column is not a
    // number, such as a heading, is dropped, and a repeated pid is kept once, in order of first
    // appearance.
    auto pid = common::parse_integer<std::uint32_t>(trim_whitespace(fields[1]));
    if (pid && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
  }
  return pids;
}

bool tree_kill_allowed(std::uint32_t pid, std::span<const std::uint32_t> lineage) {
  // 0x3fffffff is the largest process id either system hands out; anything above
  // would turn negative as a Linux pid_t and address process groups or everything.
  if (pid <= 1 || pid > 0x3fffffff) return false;
  // Refuses a pid found in the lineage, so a kill cannot start at this process or one of its
  // ancestors.
  return std::find(lineage.begin(), lineage.end(), pid) == lineage.end();
}

}  // namespace vardel::runtime
