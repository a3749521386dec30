#pragma once
// Starting the helper sidecar: configuration, free ports, launch, and the wait for the
// ports it reports in its listen state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/snapshot/runtime_state.hpp"
#include "store/records.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {

struct HelperStartTiming {
  std::chrono::milliseconds ready_deadline{12000};
  std::chrono::milliseconds poll_interval{150};
};

// The port-conflict text for the held ports, e.g.
// "configured local port already in use: HTTP 28167\nUpdate the profile or stop the conflicting process."
std::string port_conflict_message(std::optional<std::uint16_t> held_http, std::optional<std::uint16_t> held_socks);

// "helper bound unexpected local ports (expected HTTP 28167 / SOCKS dynamic, got HTTP 28168 / SOCKS 40000)"
std::string port_mismatch_message(std::uint16_t expected_http, std::uint16_t expected_socks, std::uint16_t got_http,
                                  std::uint16_t got_socks);

// The profile is already validated and normalized. The record carries the profile's
// id, the mode and the ports the helper reported; the system-proxy flag is left to
// the caller.
std::expected<HelperProcess, std::string> start_helper(const store::StoragePaths& paths,
                                                     const std::optional<std::filesystem::path>& resource_dir,
                                                     const store::ClientProfile& profile, store::ConnectionMode mode,
                                                     const HelperStartTiming& timing = {});

}  // namespace vardel::runtime
