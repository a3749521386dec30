/*
 * Turns a profile into the helper's JSON configuration and reads back the JSON in which the helper
 * reports its ports. helper_files fixes the paths for both directions: build_helper_config writes
 * them into the configuration, and the listen state is later read from the same place. Parsing
 * reports each kind of unusable text as an empty result, without exceptions.
 */
#include "runtime/connection/helper_config.hpp"

#include <cmath>
#include <set>
#include <string>

#include "platform/environment.hpp"

namespace vardel::runtime {

using nlohmann::json;

HelperFiles helper_files(const std::filesystem::path& runtime_dir, const std::filesystem::path& logs_dir) {
  return {
      .config = runtime_dir / "helper.json",
      .log = logs_dir / "helper.log",
      .pid = runtime_dir / "helper.pid",
      .listen_state = runtime_dir / "helper-listen-state.json",
  };
}

namespace {

// These values do not depend on the profile. The starting worker count, 6, lies within the limits
// of 2 and 16, and the smallest batch is below the largest; edits should keep that order.
json adaptive_upload() {
  return {
      {"backlog_threshold_frames", 32},
      {"decision_interval_seconds", 0.25},
      {"decrease_after_errors", 1},
      {"enabled", true},
      {"error_cooldown_seconds", 5},
      {"increase_after_successes", 2},
      {"initial_workers", 6},
      {"lanes", json::array({"data"})},
      {"max_batch_bytes", 524288},
      {"max_workers", 16},
      {"min_batch_bytes", 65536},
      {"min_workers", 2},
  };
}

// nlohmann writes a non-finite float as null, which is what the helper expects.
json upload_profile_data(const store::ClientProfile& profile) {
  json data = json::object();
  double delay = profile.data_upload_flush_delay_seconds;
  // Zero, a negative number and NaN all fail this comparison, so the key is left out for them;
  // positive infinity passes and is written as null.
  if (delay > 0) data["flush_delay_seconds"] = delay;
  if (profile.data_upload_max_batch_bytes != 0) data["max_batch_bytes"] = profile.data_upload_max_batch_bytes;
  return data;
}

}  // namespace

json build_helper_config(const store::ClientProfile& profile, const HelperFiles& files) {
  // Braced lists of pairs that start with a string become objects, as in http2_enabled. The empty
  // lane list is spelled json::array() so that it is an array and not null.
  json config = {
      {"adaptive_upload", adaptive_upload()},
      {"broker_base_url", profile.broker_base_url},
      {"client_token", profile.client_token},
      {"flush_delay_seconds", profile.flush_delay_seconds},
      {"http2_enabled", {{"ctl", profile.http2_ctl}, {"data", profile.http2_data}}},
      {"http_listen_port", profile.http_port},
      {"http_timeout_seconds", profile.http_timeout_seconds},
      {"idle_repoll_delay_seconds",
       {{"ctl", profile.idle_repoll_ctl_seconds}, {"data", profile.idle_repoll_data_seconds}}},
      {"listen_host", "127.0.0.1"},
      {"listen_state_path", platform::display_path(files.listen_state)},
      {"log_path", platform::display_path(files.log)},
      {"peer_id", profile.helper_peer_id},
      {"pid_file", platform::display_path(files.pid)},
      {"socks_listen_port", profile.socks_port},
      {"streaming_up_lanes", json::array()},
      {"target_agent_peer_label", profile.target_agent_peer_label},
      {"trace_enabled", profile.trace_enabled},
      {"transport", "http"},
      {"transport_profile", "auto"},
      {"up_workers", {{"data", 16}}},
      {"verify_tls", profile.verify_tls},
  };
  if (profile.max_batch_bytes != 0) config["max_batch_bytes"] = profile.max_batch_bytes;
  // The section appears only if at least one override is set: a delay of 0.5 with zero bytes gives
  // {"data": {"flush_delay_seconds": 0.5}}, and two zeros give no section.
  if (json data = upload_profile_data(profile); !data.empty()) config["upload_profiles"] = {{"data", data}};
  return config;
}

namespace {

// The parser stores non-negative integers as unsigned and negative ones as signed, hence the two
// branches. The range is checked before the cast, which would otherwise wrap 65616 to 80. A value
// such as 80.0 is a float and is rejected.
std::optional<std::uint16_t> port_value(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(number);
  }
  auto number = value.get<std::int64_t>();
  if (number < 0 || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

}  // namespace

std::optional<HelperListenState> parse_helper_listen_state(std::string_view text) {
  // nlohmann keeps the last of duplicated keys; the callback notices them first.
  bool duplicated = false;
  // Only keys at depth 1, those of the outermost object, are collected, so repeated keys inside
  // nested values do not count.
  std::set<std::string> top_level_keys;
  json::parser_callback_t watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !top_level_keys.insert(parsed.get<std::string>()).second) {
      duplicated = true;
    }
    // Returning true keeps the parsed element; the callback observes and filters nothing out.
    return true;
  };
  json value = json::parse(text, watch_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicated) return std::nullopt;

  std::optional<std::uint16_t> http;
  std::optional<std::uint16_t> socks;
  if (value.is_object()) {
    if (!value.contains("http_port") || !value.contains("socks_port")) return std::nullopt;
    http = port_value(value["http_port"]);
    socks = port_value(value["socks_port"]);
  } else if (value.is_array() && value.size() == 2) {
    // Order matters in the array form: [28167, 40000] means HTTP 28167 and SOCKS 40000. Other
    // shapes leave both ports empty and fail the check below.
    http = port_value(value[0]);
    socks = port_value(value[1]);
  }
  if (!http || !socks) return std::nullopt;
  // Port 0 passes here, so a caller that needs a bound port has to exclude it.
  return HelperListenState{*http, *socks};
}

}  // namespace vardel::runtime
