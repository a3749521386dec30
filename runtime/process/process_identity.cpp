/*
 * Decides from facts already gathered whether a process is the sidecar an identity describes. One
 * argument scan serves both systems and takes the path comparison as a parameter: exact on Linux,
 * blind to ASCII case on Windows, where the image name must match first. Missing evidence about an
 * existing process ends in stale, not ours, so a caller that kills only ours leaves it alone.
 */
#include "runtime/process/process_identity.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"
#include "common/integer.hpp"

namespace vardel::runtime {

namespace {

template <typename SamePath>
bool hands_config(std::span<const std::string> arguments, const SidecarIdentity& identity, SamePath same_path) {
  // An empty flag or path identifies nothing; without this check two empty arguments in a row
  // could match an empty identity.
  if (identity.config_flag.empty() || identity.config_path.empty()) return false;
  // Writing the bound as i + 1 keeps an empty list from wrapping below zero and skips a flag that
  // comes last with no path. For {"helper", "--config", "/a"} the match is at i = 1.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == identity.config_flag && same_path(arguments[i + 1], identity.config_path)) return true;
  }
  return false;
}

}  // namespace

bool arguments_name_config(std::span<const std::string> arguments, const SidecarIdentity& identity) {
  return hands_config(arguments, identity, [](const std::string& a, const std::string& b) { return a == b; });
}

RecordedProcess judge_linux_process(const std::optional<platform::ProcessFacts>& facts,
                                    const SidecarIdentity& identity) {
  if (!facts) return RecordedProcess::gone;
  if (!facts->arguments || !arguments_name_config(*facts->arguments, identity)) return RecordedProcess::stale;
  return RecordedProcess::ours;
}

RecordedProcess judge_windows_process(const WindowsProcessFacts& facts, const SidecarIdentity& identity) {
  RecordedProcess by_image = judge_windows_image(facts.image_name, identity);
  // Gone and stale are final here; only a matching image makes the arguments worth comparing.
  if (by_image != RecordedProcess::ours) return by_image;
  if (!facts.arguments) return RecordedProcess::stale;
  auto same_file = [](const std::string& a, const std::string& b) { return common::equals_ignoring_ascii_case(a, b); };
  return hands_config(*facts.arguments, identity, same_file) ? RecordedProcess::ours : RecordedProcess::stale;
}

RecordedProcess judge_windows_image(const std::optional<std::string>& image_name, const SidecarIdentity& identity) {
  if (!image_name) return RecordedProcess::gone;
  if (identity.image_name.empty()) return RecordedProcess::stale;
  return common::equals_ignoring_ascii_case(*image_name, identity.image_name) ? RecordedProcess::ours
                                                                              : RecordedProcess::stale;
}

std::string image_name_of_program(std::string_view program_file_name) {
  std::string name = common::ascii_lowercase(program_file_name);
  if (name.empty()) return name;
  auto dot = name.rfind('.');
  // A leading dot does not count as an extension: "Tool" becomes "tool.exe", ".tool" becomes
  // ".tool.exe", and "tool.bin" stays as it is.
  if (dot == std::string::npos || dot == 0) name += ".exe";
  return name;
}

bool tree_kill_allowed(std::uint32_t pid, std::span<const std::uint32_t> lineage) {
  // 0x3fffffff is the largest process id either system hands out; anything above
  // would turn negative as a Linux pid_t and address process groups or everything.
  if (pid <= 1 || pid > 0x3fffffff) return false;
  return std::find(lineage.begin(), lineage.end(), pid) == lineage.end();
}

}  // namespace vardel::runtime
