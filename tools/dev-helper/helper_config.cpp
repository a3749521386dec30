/*
 * Turns JSON configuration text into a HelperConfig, or into a message about the first problem
 * found. load_helper_config reads the file and puts its path in front of whatever
 * parse_helper_config reports. The small readers check one member each and hand back either a
 * value or an error, so parsing is a chain of early returns, and the struct is built only once the
 * members it needs have passed.
 */
#include "tools/dev-helper/helper_config.hpp"

#include <fstream>
#include <limits>
#include <sstream>

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace vardel::dev_helper {
namespace {

using nlohmann::json;

std::expected<std::string, std::string> required_string(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string("missing field ") + key);
  if (!it->is_string()) return std::unexpected(std::string("field ") + key + " must be a string");
  return it->get<std::string>();
}

std::expected<std::string, std::string> required_path_text(const json& object, const char* key) {
  auto text = required_string(object, key);
  // An error from required_string goes through unchanged; only a text that is present but empty
  // gets this message.
  if (text && text->empty()) return std::unexpected(std::string("field ") + key + " must not be empty");
  return text;
}

std::expected<std::uint16_t, std::string> required_port(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string("missing field ") + key);
  // The JSON library keeps non-negative integers as unsigned and negative ones as signed, so 70000
  // and -1 both end at the range error below, while 80.0 is a float and "must be an integer". Zero
  // is accepted.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(value);
  } else if (it->is_number_integer()) {
    // A negative integer: never a port.
  } else {
    return std::unexpected(std::string("field ") + key + " must be an integer");
  }
  return std::unexpected(std::string("field ") + key + " must be between 0 and 65535");
}

// Both ports speak without authentication, so they must never face a network.
bool is_loopback_address(const std::string& host) {
  std::error_code error;
  const auto address = asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

std::filesystem::path path_from_utf8(const std::string& text) {
  // The char8_t copy makes the path read the bytes as UTF-8; a plain char string would be taken in
  // the platform's native encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::expected<HelperConfig, std::string> parse_helper_config(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which is why that is
  // tested before anything is looked up.
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(std::string("config is not valid JSON"));
  if (!document.is_object()) return std::unexpected(std::string("config must be a JSON object"));

  auto host = required_string(document, "listen_host");
  if (!host) return std::unexpected(host.error());
  if (!is_loopback_address(*host)) {
    return std::unexpected("field listen_host must be a loopback address, not \"" + *host + "\"");
  }
  auto http_port = required_port(document, "http_listen_port");
  if (!http_port) return std::unexpected(http_port.error());
  auto socks_port = required_port(document, "socks_listen_port");
  if (!socks_port) return std::unexpected(socks_port.error());
  auto state_path = required_path_text(document, "listen_state_path");
  if (!state_path) return std::unexpected(state_path.error());
  auto pid_path = required_path_text(document, "pid_file");
  if (!pid_path) return std::unexpected(pid_path.error());

  std::string broker_base_url;
  // Absence is fine and leaves the URL empty, but a member that is present with another type, null
  // included, is still an error.
  if (document.contains("broker_base_url")) {
    auto broker = required_string(document, "broker_base_url");
    if (!broker) return std::unexpected(broker.error());
    broker_base_url = std::move(*broker);
  }

  return HelperConfig{
      .listen_host = std::move(*host),
      .http_listen_port = *http_port,
      .socks_listen_port = *socks_port,
      .listen_state_path = path_from_utf8(*state_path),
      .pid_file = path_from_utf8(*pid_path),
      .broker_base_url = std::move(broker_base_url),
  };
}

std::expected<HelperConfig, std::string> load_helper_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  // An empty file arrives here as an empty text and is reported as invalid JSON.
  auto config = parse_helper_config(text.str());
  if (!config) return std::unexpected(path.string() + ": " + config.error());
  return config;
}

}  // namespace vardel::dev_helper
