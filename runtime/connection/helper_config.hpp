#pragma once
// The helper's configuration file and the listen state it writes back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/records.hpp"

namespace vardel::runtime {

struct HelperFiles {
  std::filesystem::path config;        // "helper.json" in the runtime directory
  std::filesystem::path log;           // "helper.log" in the logs directory
  std::filesystem::path pid;           // "helper.pid" in the runtime directory
  std::filesystem::path listen_state;  // "helper-listen-state.json" in the runtime directory
};

HelperFiles helper_files(const std::filesystem::path& runtime_dir, const std::filesystem::path& logs_dir);

// "helper.json" as an object whose keys sort in byte order at every level (plain json).
nlohmann::json build_helper_config(const store::ClientProfile& profile, const HelperFiles& files);

struct HelperListenState {
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
  bool operator==(const HelperListenState&) const = default;
};

// Read leniently: an object with both keys (others ignored) or an array of the two
// numbers, white space around allowed. Anything else, a missing or duplicated key or
// a number outside 0..65535 means the helper is not ready yet (nothing).
std::optional<HelperListenState> parse_helper_listen_state(std::string_view text);

}  // namespace vardel::runtime
