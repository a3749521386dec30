#include "runtime/process_inspection.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/ascii_case.hpp"
#include "common/quiet_removal.hpp"
#include "platform/capabilities.hpp"
#include "platform/processes.hpp"
#include "runtime/tool_output.hpp"

namespace vardel::runtime {
namespace {

using asio::ip::tcp;

#if defined(_WIN32)
// How long a process ended directly is waited for: the end is immediate, its sockets
// go with it.
constexpr std::chrono::milliseconds kEndWait{5000};
#endif

std::string probe_host(std::string_view host) {
  if (host == "0.0.0.0" || host == "::") return "127.0.0.1";
  return std::string(host);
}

// Asio's objects throw from their constructors when the process is out of descriptors
// or memory; a probe that cannot be made answers like a failed one.
template <typename Probe>
auto without_throwing(Probe probe, decltype(probe()) failed) noexcept -> decltype(probe()) {
  try {
    return probe();
  } catch (const std::exception&) {
    return failed;
  }
}

std::optional<std::vector<tcp::endpoint>> resolve(std::string_view host, std::uint16_t port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  asio::error_code error;
  auto results = resolver.resolve(probe_host(host), std::to_string(port), tcp::resolver::numeric_service, error);
  if (error) return std::nullopt;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

bool connects_within(const tcp::endpoint& endpoint, std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::error_code error;
  socket.open(endpoint.protocol(), error);
  if (error) return false;
  std::optional<asio::error_code> outcome;
  socket.async_connect(endpoint, [&](const asio::error_code& result) { outcome = result; });
  io.run_for(timeout);
  if (!outcome) {
    socket.close(error);
    io.restart();
    io.run();  // lets the cancelled connect finish before the socket goes away
    return false;
  }
  return !*outcome;
}

bool binds(const tcp::endpoint& endpoint) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error) return false;
#if !defined(_WIN32)
  // On Linux address reuse only lets a bind pass over connections in TIME_WAIT (left
  // by a killed sidecar that had clients), never over a live listener or a bound
  // socket; every sidecar binds that way, so the probe must too. On Windows the same
  // option would let a bind take over a port that is in use, so it stays off there.
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) return false;
#endif
  acceptor.bind(endpoint, error);
  if (error) return false;
  acceptor.listen(128, error);
  return !error;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string bytes = text.str();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

bool spared(std::span<const std::uint32_t> pids, std::uint32_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

#if defined(_WIN32)

std::vector<std::uint32_t> stale_listener_pids(std::span<const std::uint16_t> ports) {
  auto netstat = platform::run_system_tool(platform::SystemTool::netstat, {"-ano", "-p", "tcp"},
                                           platform::ToolOutput::capture);
  if (!netstat || netstat->exit_code != 0) return {};
  return listening_pids_from_netstat(decode_utf8_lossy(netstat->output), ports);
}

// Nothing when tasklist cannot be run; an empty answer when no task matched.
std::optional<std::optional<std::string>> tasklist_image_name(std::uint32_t pid) {
  auto tasklist = platform::run_system_tool(platform::SystemTool::tasklist,
                                            {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"},
                                            platform::ToolOutput::capture);
  if (!tasklist || tasklist->exit_code != 0) return std::nullopt;
  return image_name_from_tasklist(decode_utf8_lossy(tasklist->output));
}

std::optional<std::string> lower_image_name(std::uint32_t pid) {
  auto image = tasklist_image_name(pid);
  if (!image) return std::nullopt;
  return *image;
}

std::optional<std::string> listed_image_name(const std::vector<platform::ListedProcess>& listed, std::uint32_t pid) {
  for (const auto& process : listed) {
    if (process.pid == pid) return process.image_name;
  }
  return std::nullopt;
}

RecordedProcess judge_recorded_process(std::uint32_t pid, const SidecarIdentity& identity) {
  WindowsProcessFacts facts{listed_image_name(platform::listed_processes(), pid), std::nullopt};
  if (facts.image_name) facts.arguments = platform::process_arguments(pid);
  return judge_windows_process(facts, identity);
}

// The processes of the identity's image whose command line hands them its
// configuration file: never another data root's, nor another user's.
std::vector<std::uint32_t> sidecar_pids(const SidecarIdentity& identity) {
  std::vector<std::uint32_t> pids;
  for (const auto& process : platform::listed_processes()) {
    // Only the identity's image is asked for its command line.
    if (judge_windows_image(process.image_name, identity) != RecordedProcess::ours) continue;
    WindowsProcessFacts facts{process.image_name, platform::process_arguments(process.pid)};
    if (judge_windows_process(facts, identity) == RecordedProcess::ours) pids.push_back(process.pid);
  }
  return pids;
}

#else

std::vector<std::uint32_t> stale_listener_pids(std::span<const std::uint16_t> ports) {
  return platform::pids_listening_on(ports);
}

std::optional<std::string> lower_image_name(std::uint32_t pid) {
  auto name = platform::process_image_name(pid);
  if (!name) return std::nullopt;
  return common::ascii_lowercase(*name);
}

RecordedProcess judge_recorded_process(std::uint32_t pid, const SidecarIdentity& identity) {
  return judge_linux_process(LinuxProcessFacts{platform::process_stat_text(pid), platform::process_command_line(pid)},
                             identity);
}

std::vector<std::uint32_t> sidecar_pids(const SidecarIdentity& identity) {
  std::vector<std::uint32_t> pids;
  for (std::uint32_t pid : platform::running_process_ids()) {
    auto command_line = platform::process_command_line(pid);
    if (command_line && arguments_name_config(arguments_from_command_line(*command_line), identity)) {
      pids.push_back(pid);
    }
  }
  return pids;
}

#endif

}  // namespace

std::string sidecar_base_name(std::string_view kind) {
  if (kind == "helper") return "vardel-helper";
  if (kind == "tunnel") return "vardel-tunnel";
  if (kind == "gateway") return "vardel-gateway";
  return "runtime-helper";
}

bool port_accepts_connections(std::string_view host, std::uint16_t port, const ProbeTiming& timing) {
  if (port == 0) return false;
  return without_throwing(
      [&] {
        auto endpoints = resolve(host, port);
        if (!endpoints) return false;
        return std::any_of(endpoints->begin(), endpoints->end(), [&](const tcp::endpoint& endpoint) {
          return connects_within(endpoint, timing.connect_timeout);
        });
      },
      false);
}

bool port_unavailable(std::string_view host, std::uint16_t port) {
  if (port == 0) return false;
  return without_throwing(
      [&] {
        auto endpoints = resolve(host, port);
        if (!endpoints || endpoints->empty()) return true;
        return std::none_of(endpoints->begin(), endpoints->end(), binds);
      },
      true);
}

bool port_in_use(std::string_view host, std::uint16_t port, const ProbeTiming& timing) {
  return port_accepts_connections(host, port, timing) || port_unavailable(host, port);
}

bool wait_for_port(std::string_view host, std::uint16_t port, bool want_in_use, std::uint64_t timeout_seconds) {
  auto capped = std::min<std::uint64_t>(timeout_seconds, 1'000'000'000);
  return wait_for_port(host, port, want_in_use, std::chrono::seconds(capped), ProbeTiming{});
}

bool wait_for_port(std::string_view host, std::uint16_t port, bool want_in_use, std::chrono::milliseconds timeout,
                   const ProbeTiming& timing) {
  if (port == 0) return !want_in_use;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_in_use(host, port, timing) == want_in_use) return true;
    std::this_thread::sleep_for(timing.poll_interval);
  }
  return false;
}

void kill_process_tree(std::uint32_t pid) {
  if (!tree_kill_allowed(pid, platform::own_process_lineage())) return;
#if defined(_WIN32)
  // Held from before taskkill runs, so that the id cannot pass to another process
  // meanwhile. taskkill may be missing, blocked by policy or refused (Wine's knows no
  // /T); whatever it left running is then ended directly, as this program's own
  // children are.
  auto held = platform::HeldProcess::open(pid);
  platform::run_system_tool(platform::SystemTool::taskkill, {"/PID", std::to_string(pid), "/T", "/F"},
                            platform::ToolOutput::discard);
  if (held) held->end(kEndWait);
#else
  platform::kill_process_tree(pid);
#endif
}

void stop_child_process(platform::ChildProcess& child) {
#if defined(_WIN32)
  kill_process_tree(child.pid());
#else
  // A child that has ended is not reaped before wait(): its id, and with it the id of
  // the process group it leads, stays its own until then, so terminate() can still
  // end what is left of that group without reaching a newcomer that took the id over.
  if (!child.exit_code()) kill_process_tree(child.pid());
#endif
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
  auto listeners = stale_listener_pids(ports);
  if (listeners.empty()) return;
  // What this program's own children started is theirs: spared as well.
  std::vector<std::uint32_t> own(spared_pids.begin(), spared_pids.end());
  for (std::uint32_t child : spared_pids) {
    auto descendants = platform::process_descendants(child);
    own.insert(own.end(), descendants.begin(), descendants.end());
  }
  for (std::uint32_t pid : listeners) {
    if (spared(own, pid)) continue;
    auto image = lower_image_name(pid);
    if (image && is_own_sidecar_image(*image)) kill_process_tree(pid);
  }
}

void kill_sidecars_of(const SidecarIdentity& identity, std::span<const std::uint32_t> spared_pids) {
  for (std::uint32_t pid : sidecar_pids(identity)) {
    if (!spared(spared_pids, pid)) kill_process_tree(pid);
  }
}

#if defined(_WIN32)
bool is_elevated() {
  static constexpr const char* kScript =
      "[bool]([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent())."
      "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";
  auto answer = platform::run_system_tool(platform::SystemTool::powershell,
                                          {"-NoProfile", "-NonInteractive", "-Command", kScript},
                                          platform::ToolOutput::capture);
  return answer && answer->exit_code == 0 && elevation_answer_is_true(decode_utf8_lossy(answer->output));
}
#else
bool is_elevated(const std::filesystem::path& engine) { return platform::is_elevated(engine); }
#endif

}  // namespace vardel::runtime
