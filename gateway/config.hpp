#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vardel::gateway {

// What one share's configuration file gives the gateway; fixed while it runs.
struct GatewaySettings {
  std::string protocol;  // trimmed and lower-cased; "http" or anything else (SOCKS5)
  std::string listen_host;
  std::uint16_t listen_port = 0;
  std::string username;
  std::string password;
  std::string target_host;
  std::uint16_t target_port = 0;
  // "pid_file", when the configuration names one as a string.
  std::optional<std::string> pid_file;

  bool serves_http() const { return protocol == "http"; }
};

// Parses the file's text; it must be a JSON object.
std::expected<nlohmann::json, std::string> parse_config_text(std::string_view text);

std::expected<std::string, std::string> config_log_path(const nlohmann::json& config);

// Reads every key but "log_path". "pid_file" is optional; a value that is not a
// string names no file.
std::expected<GatewaySettings, std::string> settings_from_config(const nlohmann::json& config);

// The text form of any JSON value, as the configuration's text keys use it.
std::string json_value_text(const nlohmann::json& value);

// A port: a JSON number (a fraction is cut off) or a string holding a decimal integer.
std::expected<std::uint16_t, std::string> json_port(const nlohmann::json& value, std::string_view key);

}  // namespace vardel::gateway
