#pragma once
// Whether a port is in use, asked the way the sidecars bind: a connect probe, then a
// bind probe. Synchronous and stateless.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace vardel::runtime {

struct ProbeTiming {
  std::chrono::milliseconds connect_timeout{300};
  std::chrono::milliseconds poll_interval{150};
};

// The probes never throw: a probe that cannot be made at all (no descriptors left)
// answers as a failed connect and a failed bind, so the port counts as in use.

// True when a TCP connection to host:port completes within the connect timeout for
// one of the resolved addresses. "0.0.0.0" and "::" are probed as 127.0.0.1.
bool port_accepts_connections(std::string_view host, std::uint16_t port, const ProbeTiming& timing = {});

// True when host:port cannot be bound (without address reuse) and listened on for
// every resolved address, or the host does not resolve.
bool port_unavailable(std::string_view host, std::uint16_t port);

// Connect probe first, then the bind probe.
bool port_in_use(std::string_view host, std::uint16_t port, const ProbeTiming& timing = {});

// Polls until the port is in use (want_in_use) or free; false when the time ran out.
// Port 0 counts as free at once.
bool wait_for_port(std::string_view host, std::uint16_t port, bool want_in_use, std::uint64_t timeout_seconds);
bool wait_for_port(std::string_view host, std::uint16_t port, bool want_in_use,
                   std::chrono::milliseconds timeout, const ProbeTiming& timing);

}  // namespace vardel::runtime
