#pragma once
// The records the user edits and the program keeps between runs, with their JSON codecs.
// Encoding writes the fields in declaration order (ordered_json); decoding is typed and
// checked by hand so that every failure names the field it is about.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vardel::store {

enum class ConnectionMode : std::uint8_t { proxy, system, tunnel };
enum class ShareProtocol : std::uint8_t { socks, http };

struct ClientProfile {
  std::string id;
  std::string helper_peer_id;
  std::string name;
  std::string broker_base_url;
  std::string client_token;
  std::string target_agent_peer_label;
  bool verify_tls = true;
  bool http2_ctl = false;
  bool http2_data = false;
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
  std::uint32_t http_timeout_seconds = 0;
  double flush_delay_seconds = 0.0;
  std::uint32_t max_batch_bytes = 0;
  std::uint32_t data_upload_max_batch_bytes = 0;
  double data_upload_flush_delay_seconds = 0.0;
  double idle_repoll_ctl_seconds = 0.0;
  double idle_repoll_data_seconds = 0.0;
  bool trace_enabled = false;

  bool operator==(const ClientProfile&) const = default;
};

struct SharedProxy {
  std::string id;
  std::string name;
  ShareProtocol protocol = ShareProtocol::socks;
  std::string listen_host;
  std::uint16_t listen_port = 0;
  std::string username;
  std::string password;

  bool operator==(const SharedProxy&) const = default;
};

struct PersistedSettings {
  std::optional<std::string> selected_profile_id;
  ConnectionMode connection_mode = ConnectionMode::proxy;

  bool operator==(const PersistedSettings&) const = default;
};

using Json = nlohmann::ordered_json;

// "proxy", "system", "tunnel" / "socks", "http".
std::string_view to_string(ConnectionMode mode);
std::string_view to_string(ShareProtocol protocol);

Json to_json(const ClientProfile& profile);
Json to_json(const SharedProxy& share);
Json to_json(const PersistedSettings& settings);
Json to_json(const std::vector<ClientProfile>& profiles);
Json to_json(const std::vector<SharedProxy>& shares);

// Decoders (from plain json: the command arguments and the parsed files). `field` names
// the value in messages such as
// "unknown variant `Proxy` for `mode`, expected one of `proxy`, `system`, `tunnel`".
std::expected<ConnectionMode, std::string> decode_connection_mode(const nlohmann::json& value, std::string_view field);
std::expected<std::string, std::string> decode_text(const nlohmann::json& value, std::string_view field);
std::expected<ClientProfile, std::string> decode_profile(const nlohmann::json& value);
std::expected<SharedProxy, std::string> decode_share(const nlohmann::json& value);
std::expected<PersistedSettings, std::string> decode_settings(const nlohmann::json& value);
std::expected<std::vector<ClientProfile>, std::string> decode_profile_list(const nlohmann::json& value);
std::expected<std::vector<SharedProxy>, std::string> decode_share_list(const nlohmann::json& value);

}  // namespace vardel::store
