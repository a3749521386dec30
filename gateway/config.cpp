/*
 * Turns configuration text into GatewaySettings in steps: the text must first parse as a JSON
 * object, the log path can then be read on its own, so that logging can be set up early, and the
 * remaining keys are read last. Results travel as std::expected, and the first required key that
 * is missing, or port that is unusable, ends the reading with a message naming that key.
 */
#include "gateway/config.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "gateway/text.hpp"

namespace vardel::gateway {
namespace {

// The pointer refers into config, so it must not outlive config or a change to it. A key whose
// value is null counts as present.
std::expected<const nlohmann::json*, std::string> required(const nlohmann::json& config,
                                                           const char* key) {
  const auto it = config.find(key);
  if (it == config.end()) return std::unexpected(fmt::format("missing config key \"{}\"", key));
  return &*it;
}

std::expected<std::string, std::string> required_text(const nlohmann::json& config, const char* key) {
  auto value = required(config, key);
  if (!value) return std::unexpected(value.error());
  return json_value_text(**value);
}

// Takes a long long so that the check sees the full value; cast first, 65536 would wrap to 0. Port
// 0 is accepted.
std::expected<std::uint16_t, std::string> port_in_range(long long port, std::string_view key) {
  if (port < 0 || port > 65535) {
    return std::unexpected(fmt::format("config key \"{}\" is not a valid port: {}", key, port));
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_config_text(std::string_view text) {
  // The false turns exceptions off: a syntax error comes back as a discarded value, tested next.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("config file is not valid JSON");
  if (!parsed.is_object()) return std::unexpected("config file is not a JSON object");
  return parsed;
}

std::expected<std::string, std::string> config_log_path(const nlohmann::json& config) {
  return required_text(config, "log_path");
}

// A string gives its content without JSON quotes, while other types get a text form: true gives
// "True", null gives "None" and 42 gives "42". Text keys therefore accept any JSON type.
std::string json_value_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return value.get<std::string>();
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::null: return "None";
    default: return value.dump();
  }
}

// Integers, fractions and strings take separate paths to the same range, 0 to 65535. Booleans,
// null, arrays and objects fall through to the last error.
std::expected<std::uint16_t, std::string> json_port(const nlohmann::json& value, std::string_view key) {
  if (value.is_number_integer()) return port_in_range(value.get<long long>(), key);
  if (value.is_number_float()) {
    // The fraction goes before the range check, so 65535.5 passes as 65535. The check must precede
    // the cast, since converting a double that does not fit the integer type is undefined.
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || number < 0 || number > 65535) {
      return std::unexpected(fmt::format("config key \"{}\" is not a valid port: {}", key, value.dump()));
    }
    return static_cast<std::uint16_t>(number);
  }
  if (value.is_string()) {
    std::string_view text = trim_latin1(value.get_ref<const std::string&>());
    // from_chars reads a minus sign but not a plus, so "+8080" needs its sign removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character it cannot use, so the end must be compared too:
    // "80a" parses as 80 but is refused here. A number too large for long long sets the error.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
      return std::unexpected(fmt::format("config key \"{}\" is not an integer: {}", key, value.dump()));
    }
    return port_in_range(port, key);
  }
  return std::unexpected(fmt::format("config key \"{}\" is not an integer: {}", key, value.dump()));
}

std::expected<GatewaySettings, std::string> settings_from_config(const nlohmann::json& config) {
  GatewaySettings settings;
  const auto protocol = config.find("protocol");
  // A missing protocol means "socks". An unknown one is not refused: serves_http tests only for
  // "http", and everything else is served as SOCKS5.
  settings.protocol =
      protocol == config.end() ? "socks" : to_lower_ascii(trim_latin1(json_value_text(*protocol)));

  auto listen_host = required_text(config, "listen_host");
  if (!listen_host) return std::unexpected(listen_host.error());
  settings.listen_host = *listen_host;

  auto listen_port = required(config, "listen_port");
  if (!listen_port) return std::unexpected(listen_port.error());
  auto listen_port_value = json_port(**listen_port, "listen_port");
  if (!listen_port_value) return std::unexpected(listen_port_value.error());
  settings.listen_port = *listen_port_value;

  // Each key is paired with the address of the field it fills. The order decides which key is
  // reported when several are missing.
  for (auto [key, field] : {std::pair{"username", &settings.username},
                            std::pair{"password", &settings.password},
                            std::pair{"target_host", &settings.target_host}}) {
    auto text = required_text(config, key);
    if (!text) return std::unexpected(text.error());
    *field = *text;
  }

  auto target_port = required(config, "target_port");
  if (!target_port) return std::unexpected(target_port.error());
  auto target_port_value = json_port(**target_port, "target_port");
  if (!target_port_value) return std::unexpected(target_port_value.error());
  settings.target_port = *target_port_value;

  // Unlike the keys above, this one cannot fail the call: with 5 as its value, the field simply
  // stays empty.
  if (const auto pid_file = config.find("pid_file"); pid_file != config.end() && pid_file->is_string()) {
    settings.pid_file = pid_file->get<std::string>();
  }
  return settings;
}

}  // namespace vardel::gateway
