#include "runtime/process_inspection.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/capabilities.hpp"
#include "platform/processes.hpp"
#include "runtime/tool_output.hpp"

namespace vardel::runtime {
namespace {

using asio::ip::tcp;

std::string probe_host(std::string_view host) {
  if (host == "0.0.0.0" || host == "::") return "127.0.0.1";
  return std::string(host);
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

#if defined(_WIN32)

std::vector<std::uint32_t> stale_listener_pids(std::span<const std::uint16_t> ports) {
  auto netstat = platform::run_tool("netstat", {"-ano", "-p", "tcp"}, platform::ToolOutput::capture);
  if (!netstat || netstat->exit_code != 0) return {};
  return listening_pids_from_netstat(decode_utf8_lossy(netstat->output), ports);
}

std::optional<std::string> lower_image_name(std::uint32_t pid) {
  auto tasklist = platform::run_tool("tasklist", {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"},
                                     platform::ToolOutput::capture);
  if (!tasklist || tasklist->exit_code != 0) return std::nullopt;
  return image_name_from_tasklist(decode_utf8_lossy(tasklist->output));
}

#else

std::vector<std::uint32_t> stale_listener_pids(std::span<const std::uint16_t> ports) {
  return platform::pids_listening_on(ports);
}

std::optional<std::string> lower_image_name(std::uint32_t pid) {
  auto name = platform::process_image_name(pid);
  if (!name) return std::nullopt;
  return ascii_lowercase(*name);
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
  auto endpoints = resolve(host, port);
  if (!endpoints) return false;
  return std::any_of(endpoints->begin(), endpoints->end(),
                     [&](const tcp::endpoint& endpoint) { return connects_within(endpoint, timing.connect_timeout); });
}

bool port_unavailable(std::string_view host, std::uint16_t port) {
  if (port == 0) return false;
  auto endpoints = resolve(host, port);
  if (!endpoints || endpoints->empty()) return true;
  return std::none_of(endpoints->begin(), endpoints->end(), binds);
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
#if defined(_WIN32)
  platform::run_tool("taskkill", {"/PID", std::to_string(pid), "/T", "/F"}, platform::ToolOutput::discard);
#else
  platform::kill_process_tree(pid);
#endif
}

void stop_child_process(platform::ChildProcess& child) {
#if defined(_WIN32)
  kill_process_tree(child.pid());
#else
  // Once reaped, the pid may already name another process; only the child's
  // process group (which keeps its id while any member lives) is still ours.
  if (child.exit_code()) {
    platform::kill_process_group(child.pid());
  } else {
    kill_process_tree(child.pid());
  }
#endif
  (void)child.terminate();
  child.wait();
}

void kill_recorded_process(const std::filesystem::path& pid_file) {
  auto text = read_utf8_file(pid_file);
  if (!text) return;
  if (auto pid = pid_from_pid_file(*text)) kill_process_tree(*pid);
}

void kill_stale_listeners(std::span<const std::uint16_t> ports) {
  for (std::uint32_t pid : stale_listener_pids(ports)) {
    auto image = lower_image_name(pid);
    if (image && is_own_sidecar_image(*image)) kill_process_tree(pid);
  }
}

#if defined(_WIN32)
bool is_elevated() {
  static constexpr const char* kScript =
      "[bool]([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent())."
      "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";
  auto answer = platform::run_tool("powershell", {"-NoProfile", "-NonInteractive", "-Command", kScript},
                                   platform::ToolOutput::capture);
  return answer && answer->exit_code == 0 && elevation_answer_is_true(decode_utf8_lossy(answer->output));
}
#else
bool is_elevated(const std::filesystem::path& engine) { return platform::is_elevated(engine); }
#endif

}  // namespace vardel::runtime
