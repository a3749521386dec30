#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vardel::dev_helper {

// The members of "helper.json" this program acts on; every other member
// (token, tuning) belongs to the broker connection and is ignored. The broker's URL
// is used only when the helper is told to carry its traffic through the broker.
struct HelperConfig {
  std::string listen_host;
  std::uint16_t http_listen_port = 0;
  std::uint16_t socks_listen_port = 0;
  std::filesystem::path listen_state_path;
  std::filesystem::path pid_file;
  std::string broker_base_url;  // empty when the file has none
};

// Decodes the text of "helper.json". Errors name the offending member. The
// listen host must be a loopback address literal: the proxies ask no password.
std::expected<HelperConfig, std::string> parse_helper_config(std::string_view text);

// Reads and decodes the file at `path`.
std::expected<HelperConfig, std::string> load_helper_config(const std::filesystem::path& path);

}  // namespace vardel::dev_helper
