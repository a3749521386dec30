/*
 * Converts profiles, shares and settings to JSON and back. The to_json overloads and the decode
 * functions use the same literal keys, so a key renamed on one side must be renamed on the other.
 * To decode a record, its function checks that the value is an object, then an ObjectReader looks
 * up each key and hands the value to a decoder for its type, and take stores the result or keeps
 * the error. The first failure ends the decoding, and no partly filled record is returned. Keys
 * that no decoder asks for are ignored.
 */
#include "store/records.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <type_traits>

namespace vardel::store {

namespace {

using nlohmann::json;

// A name's position is the numeric value of its enum constant: to_string indexes with the enum and
// the decoders cast the index back. Reordering a list or its enum alone would change what saved
// files mean.
constexpr std::array<std::string_view, 3> kModeNames{"proxy", "system", "tunnel"};
constexpr std::array<std::string_view, 2> kProtocolNames{"socks", "http"};

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string wrong_type(std::string_view field, std::string_view expected) {
  return fmt::format("invalid type for `{}`: expected {}", field, expected);
}

template <std::size_t N>
std::string unknown_variant(std::string_view value, std::string_view field,
                            const std::array<std::string_view, N>& names) {
  // For the value "ftp" the text reads: unknown variant `ftp` for `protocol`, expected one of
  // `socks`, `http`.
  std::string list;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return fmt::format("unknown variant `{}` for `{}`, expected one of {}", value, field, list);
}

template <std::size_t N>
std::expected<std::size_t, std::string> decode_variant(const json& value, std::string_view field,
                                                       const std::array<std::string_view, N>& names) {
  // get_ref below needs a string and throws on another type, so the check comes first.
  if (!value.is_string()) return std::unexpected(wrong_type(field, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    // The match is exact, including case: "http" gives index 1, while "HTTP" is refused.
    if (text == names[i]) return i;
  }
  return std::unexpected(unknown_variant(text, field, names));
}

// Reads one member of an object; a missing key is an error unless a default is given.
class ObjectReader {
 public:
  // Holds a reference, so the JSON object must outlive the reader.
  explicit ObjectReader(const json& object) : object_(object) {}

  // Null means that the key is absent. A key whose value is JSON null is found and gives a valid
  // pointer.
  const json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // The return type is the decoder's own, so a missing key and a badly typed value reach the
  // caller as the same kind of error.
  template <class Decode>
  auto required(std::string_view key, Decode decode) const -> std::invoke_result_t<Decode, const json&, std::string_view> {
    const json* value = find(key);
    if (value == nullptr) return std::unexpected(missing(key));
    return decode(*value, key);
  }

  // The fallback stands in for an absent key only. A value that is present but wrong still fails,
  // and so does an explicit null unless the decoder accepts it, as decode_optional_text does.
  template <class Decode, class T>
  auto optional(std::string_view key, Decode decode, T fallback) const
      -> std::invoke_result_t<Decode, const json&, std::string_view> {
    const json* value = find(key);
    if (value == nullptr) return fallback;
    return decode(*value, key);
  }

 private:
  const json& object_;
};

std::expected<bool, std::string> decode_bool(const json& value, std::string_view field) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(field, "a boolean"));
  return value.get<bool>();
}

// Refuses a number that does not fit T instead of cutting it down: as a 16-bit port, 65535 passes
// and 65536 fails. The width is passed as text for the message only, so it has to agree with T.
template <class T>
std::expected<T, std::string> decode_unsigned(const json& value, std::string_view field, std::string_view width) {
  auto error = [&] { return std::unexpected(wrong_type(field, fmt::format("an unsigned {}-bit integer", width))); };
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max()) return error();
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {  // signed: only reached for negative numbers
    auto number = value.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
    if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) return error();
    return static_cast<T>(number);
  }
  // Floats end here even when they are whole: 8080.0 is not accepted for 8080.
  return error();
}

std::expected<std::uint16_t, std::string> decode_u16(const json& value, std::string_view field) {
  return decode_unsigned<std::uint16_t>(value, field, "16");
}

std::expected<std::uint32_t, std::string> decode_u32(const json& value, std::string_view field) {
  return decode_unsigned<std::uint32_t>(value, field, "32");
}

// Floats are also accepted when written as integers.
std::expected<double, std::string> decode_float(const json& value, std::string_view field) {
  if (!value.is_number()) return std::unexpected(wrong_type(field, "a 64-bit float"));
  return value.get<double>();
}

std::expected<ShareProtocol, std::string> decode_protocol(const json& value, std::string_view field) {
  auto index = decode_variant(value, field, kProtocolNames);
  // The index and the enum come in different expected types, so the error has to be wrapped anew.
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ShareProtocol>(*index);
}

std::expected<std::optional<std::string>, std::string> decode_optional_text(const json& value,
                                                                           std::string_view field) {
  // Null is a successful result that holds no text, as opposed to an error.
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return std::unexpected(wrong_type(field, "a string or null"));
  return std::optional<std::string>{value.get<std::string>()};
}

// Assigns the decoded value to `target` or keeps the first error.
template <class T, class V>
bool take(std::expected<T, std::string>&& decoded, V& target, std::string& error) {
  // The returned bool lets callers chain the fields with &&. On failure the target keeps its old
  // value.
  if (!decoded) {
    error = std::move(decoded.error());
    return false;
  }
  target = std::move(*decoded);
  return true;
}

// One bad element fails the whole list. The index counts from 0, so a third profile without a name
// gives: missing field `name` at index 2.
template <class T, class Decode>
std::expected<std::vector<T>, std::string> decode_list(const json& value, std::string_view what, Decode decode) {
  if (!value.is_array()) return std::unexpected(fmt::format("invalid type: expected an array of {}", what));
  std::vector<T> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = decode(value[i]);
    if (!item) return std::unexpected(fmt::format("{} at index {}", item.error(), i));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

// at() throws std::out_of_range for an enum value beyond the list, where plain indexing would read
// past its end.
std::string_view to_string(ConnectionMode mode) { return kModeNames.at(static_cast<std::size_t>(mode)); }
std::string_view to_string(ShareProtocol protocol) { return kProtocolNames.at(static_cast<std::size_t>(protocol)); }

Json to_json(const ClientProfile& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["helperPeerId"] = p.helper_peer_id;
  j["name"] = p.name;
  j["brokerBaseUrl"] = p.broker_base_url;
  j["clientToken"] = p.client_token;
  j["targetAgentPeerLabel"] = p.target_agent_peer_label;
  j["verifyTls"] = p.verify_tls;
  j["http2Ctl"] = p.http2_ctl;
  j["http2Data"] = p.http2_data;
  j["httpPort"] = p.http_port;
  j["socksPort"] = p.socks_port;
  j["httpTimeoutSeconds"] = p.http_timeout_seconds;
  j["flushDelaySeconds"] = p.flush_delay_seconds;
  j["maxBatchBytes"] = p.max_batch_bytes;
  j["dataUploadMaxBatchBytes"] = p.data_upload_max_batch_bytes;
  j["dataUploadFlushDelaySeconds"] = p.data_upload_flush_delay_seconds;
  j["idleRepollCtlSeconds"] = p.idle_repoll_ctl_seconds;
  j["idleRepollDataSeconds"] = p.idle_repoll_data_seconds;
  j["traceEnabled"] = p.trace_enabled;
  return j;
}

Json to_json(const SharedProxy& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  // Stored by name and not by number, which is what decode_protocol expects.
  j["protocol"] = to_string(s.protocol);
  j["listenHost"] = s.listen_host;
  j["listenPort"] = s.listen_port;
  j["username"] = s.username;
  j["password"] = s.password;
  return j;
}

Json to_json(const PersistedSettings& settings) {
  Json j = Json::object();
  // Without a selection the key is still written, with null; decode_settings reads null and an
  // absent key alike.
  j["selectedProfileId"] = settings.selected_profile_id ? Json(*settings.selected_profile_id) : Json(nullptr);
  j["connectionMode"] = to_string(settings.connection_mode);
  return j;
}

Json to_json(const std::vector<ClientProfile>& profiles) {
  // Starting from an array makes an empty vector come out as [], which decode_list accepts; a
  // plain null would be refused.
  Json j = Json::array();
  for (const auto& profile : profiles) j.push_back(to_json(profile));
  return j;
}

Json to_json(const std::vector<SharedProxy>& shares) {
  Json j = Json::array();
  for (const auto& share : shares) j.push_back(to_json(share));
  return j;
}

std::expected<ConnectionMode, std::string> decode_connection_mode(const json& value, std::string_view field) {
  auto index = decode_variant(value, field, kModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ConnectionMode>(*index);
}

std::expected<std::string, std::string> decode_text(const json& value, std::string_view field) {
  if (!value.is_string()) return std::unexpected(wrong_type(field, "a string"));
  return value.get<std::string>();
}

std::expected<ClientProfile, std::string> decode_profile(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a profile object"));
  ObjectReader r(value);
  ClientProfile p;
  std::string e;
  // The && chain runs from left to right and stops at the first failure, so with both "name" and
  // "httpPort" wrong the error is about "name". The optional keys fall back to empty text or zero
  // when absent. Only type and integer width are checked here: port 0 or a negative delay passes,
  // so limits on the values are up to the caller.
  bool ok = take(r.required("id", decode_text), p.id, e) &&
            take(r.optional("helperPeerId", decode_text, std::string()), p.helper_peer_id, e) &&
            take(r.required("name", decode_text), p.name, e) &&
            take(r.required("brokerBaseUrl", decode_text), p.broker_base_url, e) &&
            take(r.required("clientToken", decode_text), p.client_token, e) &&
            take(r.optional("targetAgentPeerLabel", decode_text, std::string()), p.target_agent_peer_label, e) &&
            take(r.required("verifyTls", decode_bool), p.verify_tls, e) &&
            take(r.required("http2Ctl", decode_bool), p.http2_ctl, e) &&
            take(r.required("http2Data", decode_bool), p.http2_data, e) &&
            take(r.required("httpPort", decode_u16), p.http_port, e) &&
            take(r.required("socksPort", decode_u16), p.socks_port, e) &&
            take(r.required("httpTimeoutSeconds", decode_u32), p.http_timeout_seconds, e) &&
            take(r.required("flushDelaySeconds", decode_float), p.flush_delay_seconds, e) &&
            take(r.optional("maxBatchBytes", decode_u32, std::uint32_t{0}), p.max_batch_bytes, e) &&
            take(r.optional("dataUploadMaxBatchBytes", decode_u32, std::uint32_t{0}), p.data_upload_max_batch_bytes, e) &&
            take(r.optional("dataUploadFlushDelaySeconds", decode_float, 0.0), p.data_upload_flush_delay_seconds, e) &&
            take(r.required("idleRepollCtlSeconds", decode_float), p.idle_repoll_ctl_seconds, e) &&
            take(r.required("idleRepollDataSeconds", decode_float), p.idle_repoll_data_seconds, e) &&
            take(r.required("traceEnabled", decode_bool), p.trace_enabled, e);
  if (!ok) return std::unexpected(std::move(e));
  return p;
}

std::expected<SharedProxy, std::string> decode_share(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a share object"));
  ObjectReader r(value);
  SharedProxy s;
  std::string e;
  // A share without "protocol" is read as socks; the other keys must be present, though their text
  // may be empty.
  bool ok = take(r.required("id", decode_text), s.id, e) && take(r.required("name", decode_text), s.name, e) &&
            take(r.optional("protocol", decode_protocol, ShareProtocol::socks), s.protocol, e) &&
            take(r.required("listenHost", decode_text), s.listen_host, e) &&
            take(r.required("listenPort", decode_u16), s.listen_port, e) &&
            take(r.required("username", decode_text), s.username, e) &&
            take(r.required("password", decode_text), s.password, e);
  if (!ok) return std::unexpected(std::move(e));
  return s;
}

std::expected<PersistedSettings, std::string> decode_settings(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a settings object"));
  ObjectReader r(value);
  PersistedSettings s;
  std::string e;
  // Two optionals are at work: the fallback covers an absent key, and the decoder itself turns
  // null into an empty selection. "connectionMode" has no fallback, so settings without it are
  // refused.
  bool ok = take(r.optional("selectedProfileId", decode_optional_text, std::optional<std::string>{}),
                 s.selected_profile_id, e) &&
            take(r.required("connectionMode", decode_connection_mode), s.connection_mode, e);
  if (!ok) return std::unexpected(std::move(e));
  return s;
}

std::expected<std::vector<ClientProfile>, std::string> decode_profile_list(const json& value) {
  // The lambda passes the element alone, since decode_profile takes no field name; decode_list
  // adds the position to its error.
  return decode_list<ClientProfile>(value, "profiles", [](const json& v) { return decode_profile(v); });
}

std::expected<std::vector<SharedProxy>, std::string> decode_share_list(const json& value) {
  return decode_list<SharedProxy>(value, "shares", [](const json& v) { return decode_share(v); });
}

}  // namespace vardel::store
