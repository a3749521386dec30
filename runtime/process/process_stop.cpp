#include "runtime/process/process_stop.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/ascii_case.hpp"
#include "common/quiet_removal.hpp"
#include "common/utf8.hpp"
#include "platform/processes.hpp"
#include "runtime/process/own_processes.hpp"

namespace vardel::runtime {
namespace {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string bytes = text.str();
  if (!common::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

bool spared(std::span<const std::uint32_t> pids, std::uint32_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

RecordedProcess judge_recorded_process(std::uint32_t pid, const SidecarIdentity& identity) {
  return judge_sidecar_process(platform::process_facts(pid), identity);
}

}  // namespace

void kill_process_tree(std::uint32_t pid) {
  if (!tree_kill_allowed(pid, platform::own_process_lineage())) return;
  platform::kill_process_tree(pid);
}

void stop_child_process(platform::ChildProcess& child) {
  // A child that has ended has no tree left to find by its id. On Linux it is not
  // reaped before wait(): its id, and with it the id of the process group it leads,
  // stays its own until then, so terminate() can still end what is left of that group
  // without reaching a newcomer that took the id over. On Windows the child's handle
  // keeps its id reserved.
  if (!child.exit_code()) kill_process_tree(child.pid());
  (void)child.terminate();
  child.wait();
}

RecordedProcess kill_recorded_process(const std::filesystem::path& pid_file, const SidecarIdentity& identity) {
  auto text = read_utf8_file(pid_file);
  if (!text) return RecordedProcess::gone;
  auto pid = pid_from_pid_file(*text);
  if (!pid) return RecordedProcess::gone;
  RecordedProcess verdict = judge_recorded_process(*pid, identity);
  switch (verdict) {
    case RecordedProcess::ours:
      kill_process_tree(*pid);
      break;
    case RecordedProcess::stale:
      common::remove_ignoring_failure(pid_file);
      break;
    case RecordedProcess::gone:
      break;
  }
  return verdict;
}

void kill_stale_listeners(std::span<const std::uint16_t> ports, std::span<const std::uint32_t> spared_pids) {
  auto listeners = platform::pids_listening_on(ports);
  if (listeners.empty()) return;
  // What this program's own children started is theirs: spared as well.
  std::vector<std::uint32_t> own(spared_pids.begin(), spared_pids.end());
  for (std::uint32_t child : spared_pids) {
    auto descendants = platform::process_descendants(child);
    own.insert(own.end(), descendants.begin(), descendants.end());
  }
  for (std::uint32_t pid : listeners) {
    if (spared(own, pid)) continue;
    auto image = platform::process_image_name(pid);
    if (image) *image = common::ascii_lowercase(*image);
    if (image && is_own_sidecar_image(*image)) kill_process_tree(pid);
  }
}

// Never another data root's, nor another user's. Only the processes whose image may
// be the sidecar's are asked for their command line.
std::vector<std::uint32_t> running_sidecars_of(const SidecarIdentity& identity) {
  std::vector<std::uint32_t> pids;
  for (const auto& process : platform::listed_processes()) {
    if (!image_may_be_sidecar(process.image_name, identity)) continue;
    platform::ProcessFacts facts{process.image_name, platform::process_arguments(process.pid)};
    if (judge_sidecar_process(facts, identity) == RecordedProcess::ours) pids.push_back(process.pid);
  }
  return pids;
}

void kill_sidecars_of(const SidecarIdentity& identity, std::span<const std::uint32_t> spared_pids) {
  for (std::uint32_t pid : running_sidecars_of(identity)) {
    if (!spared(spared_pids, pid)) kill_process_tree(pid);
  }
}

}  // namespace vardel::runtime
