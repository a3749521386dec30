/*
 * Starts the tunnel engine and reports it running once its log and the system's routing both say
 * so. start_tunnel resolves the broker while no engine of this start runs, turns the result into a
 * bypass, and gives start_sidecar callbacks that write the configuration, choose the program, test
 * readiness and word a failure. The callbacks share the log size taken just before launch, which
 * separates this start's output from older lines. The smaller functions prepare the bypass
 * entries, find the helper's program file and interpret engine output.
 */
#include "runtime/tunnel/tunnel.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

#include "common/quiet_removal.hpp"
#include "platform/environment.hpp"
#include "platform/processes.hpp"
#include "runtime/process/process_identity.hpp"
#include "runtime/sidecar/config_file.hpp"
#include "runtime/sidecar/sidecar.hpp"
#include "runtime/snapshot/log_tail.hpp"
#include "runtime/tunnel/engine_platform.hpp"
#include "runtime/tunnel/engine_stop.hpp"
#include "store/file_io.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFailureTailLines = 40;
// Every line a start wrote, for the readiness test.
constexpr std::size_t kWholeOutput = static_cast<std::size_t>(-1);

// Rebuilding the address from its bytes alone drops the zone, so a link-local address ending in
// "%eth0" comes out without that ending.
std::string address_text(const asio::ip::address& address) {
  // The zone of a link-local IPv6 address is not part of a route.
  if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
  return address.to_string();
}

// A supplied function replaces the system check entirely; the two answers are not combined.
bool routing_in_place(const TunnelStartTiming& timing) {
  if (timing.routing_in_place) return timing.routing_in_place();
  return engine_routing_in_place();
}

std::string failure_message(std::string_view output) {
  std::string message = "tunnel failed to start\n" + std::string(output);
  if (!start_failure_takes_hint(output)) return message;
  return message + "\n" + std::string(kTunnelStartFailureHint);
}

// Changes A to Z alone, whatever the locale, so the bytes of UTF-8 text pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::expected<void, std::string> write_config(const TunnelFiles& files, const TunnelBypass& bypass,
                                              std::uint16_t socks_port) {
  std::error_code created;
  fs::create_directories(files.data_dir, created);
  // A directory that already exists sets no error, so repeated starts pass this check.
  if (created) {
    return std::unexpected("failed to create " + platform::display_path(files.data_dir) + ": " + created.message());
  }
  return write_config_file(files.config, "tunnel", [&] { return build_tunnel_config(bypass, socks_port); });
}

// The program of the process when it is the helper's file. Any other (an interpreter
// that runs a script, the go tool) runs other programs too, which must not leave the
// tunnel with the helper.
std::optional<fs::path> helper_file_of(std::uint32_t pid, const SidecarIdentity& identity) {
  auto program = platform::process_program_path(pid);
  // Just the file name is compared, not the directory. An unreadable process and a foreign program
  // give the same empty answer.
  if (!program || image_name_of_program(platform::display_path(program->filename())) != identity.image_name) {
    return std::nullopt;
  }
  return program;
}

}  // namespace

bool engine_output_shows_ready(std::string_view output) {
  return output.find(kEngineReadyLine) != std::string_view::npos;
}

bool tunnel_failure_about_rights(std::string_view output) {
  std::string lower(output);
  for (char& c : lower) c = ascii_lower(c);
  return lower.find("operation not permitted") != std::string::npos ||
         lower.find("permission denied") != std::string::npos;
}

std::vector<std::string> broker_bypass_entries(std::span<const asio::ip::address> addresses) {
  std::vector<std::string> entries;
  for (const auto& address : addresses) {
    std::string entry = address_text(address) + (address.is_v4() ? "/32" : "/128");
    // Compared as finished text, after the zone is gone, so two link-local addresses that differ
    // in their zone alone become one entry. The search is linear, which suits the few addresses a
    // host resolves to and keeps their order.
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<std::vector<std::string>, std::string> resolve_broker_bypass(const BrokerEndpoint& broker) {
  const std::string target = broker.host + ":" + std::to_string(broker.port);
  std::vector<asio::ip::address> addresses;
  try {
    // Asio's constructors throw when the process has no descriptors left.
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    std::error_code error;
    // No flags: an IPv6 literal resolves even on a host without IPv6 addresses.
    auto results =
        resolver.resolve(broker.host, std::to_string(broker.port), asio::ip::resolver_base::flags(), error);
    // Resolver errors arrive through the error code and exceptions through the catch below; both
    // end in the same message prefix, and neither escapes to the caller.
    if (error) return std::unexpected("failed to resolve tunnel bypass host " + target + ": " + error.message());
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  } catch (const std::exception& failure) {
    return std::unexpected("failed to resolve tunnel bypass host " + target + ": " + failure.what());
  }
  auto entries = broker_bypass_entries(addresses);
  // A lookup that succeeds without addresses is still a failure here, so a successful result holds
  // at least one entry.
  if (entries.empty()) return std::unexpected("tunnel bypass resolution returned no addresses for " + broker.host);
  return entries;
}

TunnelBypass tunnel_bypass(const BrokerEndpoint& broker, std::vector<std::string> broker_addresses,
                           std::optional<fs::path> helper_program) {
  // Parsing serves purely as a test: no error means the host is an address literal.
  std::error_code not_literal;
  (void)asio::ip::make_address(broker.host, not_literal);
  // The empty name and missing program make the configuration leave out the rules for both, so a
  // helper_program passed in is dropped here.
  if (!not_literal) return TunnelBypass{std::move(broker_addresses), "", std::nullopt};
  std::string name = broker.host;
  for (char& c : name) c = ascii_lower(c);
  return TunnelBypass{std::move(broker_addresses), std::move(name), std::move(helper_program)};
}

std::optional<fs::path> helper_program(const HelperProcess& helper) {
  // The pid file may be stale and its number reused by another process. The name check in
  // helper_file_of rejects such a program, and the started child is tried instead.
  if (auto recorded = read_pid_file(helper.pid_path)) {
    if (auto program = helper_file_of(*recorded, helper.identity)) return program;
  }
  return helper_file_of(helper.child.pid(), helper.identity);
}

TunnelFiles tunnel_files(const store::StoragePaths& paths) {
  return TunnelFiles{
      paths.runtime_dir / "tunnel.json",
      paths.logs_dir / "tunnel.log",
      paths.runtime_dir / "tunnel.pid",
      paths.runtime_dir / "tunnel-data",
  };
}

std::expected<TunnelProcess, std::string> start_tunnel(const store::StoragePaths& paths,
                                                       const std::optional<fs::path>& resource_dir,
                                                       const store::ClientProfile& profile, std::uint16_t socks_port,
                                                       const std::optional<fs::path>& helper_program,
                                                       const TunnelStartTiming& timing) {
  const TunnelFiles files = tunnel_files(paths);
  auto broker = parse_broker_endpoint(profile.broker_base_url);
  if (!broker) return std::unexpected(broker.error());
  // Resolved ahead of the launch because the addresses go into the configuration the engine reads.
  // A bad URL or a failed lookup thus returns before any file is written or any process touched.
  auto addresses = resolve_broker_bypass(*broker);
  if (!addresses) return std::unexpected(addresses.error());
  // The callbacks below capture this and the other locals by reference, so they must not be called
  // after start_tunnel returns.
  const TunnelBypass bypass = tunnel_bypass(*broker, std::move(*addresses), helper_program);

  // Asked to end first, so that it takes back what it has set up of its routing.
  const SidecarStop stop_engine{
      .ask_first = kEngineStopGrace, .stop_child = true, .end_recorded = true, .pid_file = PidFileAfterStop::keep};
  // Only what this start writes counts: the log keeps every earlier run's lines.
  std::uint64_t launch_mark = 0;
  // Stays true once set: later polls skip reading the log and ask about the routing alone.
  bool ready_line_seen = false;
  auto started = start_sidecar({
      .kind = SidecarKind::engine,
      .layout = sidecar_layout(paths.runtime_dir, resource_dir),
      .config_path = files.config,
      .log_path = files.log,
      .pid_path = files.pid,
      .prepare =
          [&]() -> std::expected<void, std::string> {
            // Written before the clean-up, so a failed write ends the preparation with the routing
            // untouched.
            auto written = write_config(files, bypass, socks_port);
            if (!written) return written;
            // No engine of ours runs now: rules a dead one left would pass for the new one's.
            remove_engine_leftover_routing();
            // Taken as the last step before launch. If the log holds 5000 bytes now, the mark is
            // 5000, and a ready line from an earlier run lies before it and cannot count for this
            // one.
            launch_mark = log_size(files.log);
            return {};
          },
      .program = [&] { return engine_program(paths, resource_dir, files); },
      .ready =
          [&] {
            if (!ready_line_seen) {
              ready_line_seen = engine_output_shows_ready(read_log_tail(files.log, kWholeOutput, launch_mark));
            }
            // The routing is not queried until the ready line has appeared, and the line alone is
            // not enough: traffic could still go past the tunnel while the rules are being added.
            return ready_line_seen && routing_in_place(timing) ? Readiness::ready() : Readiness::waiting();
          },
      .wait = {timing.ready_deadline, timing.poll_interval},
      .stop_when_not_ready = stop_engine,
      .not_ready_message = [&] { return failure_message(read_log_tail(files.log, kFailureTailLines, launch_mark)); },
      .stop_when_refused = stop_engine,
  });
  if (!started) {
    // Reached for any failure of start_sidecar, after its own stop handling. Unlike the call
    // during preparation it passes a wait of 1000 ms, since the interface of an engine that has
    // just ended may take a moment to go.
    remove_engine_leftover_routing(std::chrono::milliseconds(1000));
    return std::unexpected(started.error());
  }
  return TunnelProcess{std::move(*started), std::string(kTunnelAdapterName)};
}

}  // namespace vardel::runtime
