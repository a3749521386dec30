#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace vardel::dev_helper::socks5 {

inline constexpr std::uint8_t version = 0x05;
inline constexpr std::uint8_t method_no_authentication = 0x00;
inline constexpr std::uint8_t method_none_acceptable = 0xFF;
inline constexpr std::uint8_t command_connect = 0x01;

enum class AddressType : std::uint8_t { ipv4 = 0x01, domain = 0x03, ipv6 = 0x04 };

// Reply codes of RFC 1928, section 6.
enum class Reply : std::uint8_t {
  succeeded = 0x00,
  general_failure = 0x01,
  network_unreachable = 0x03,
  host_unreachable = 0x04,
  connection_refused = 0x05,
  command_not_supported = 0x07,
  address_type_not_supported = 0x08,
};

struct Target {
  std::string host;  // dotted IPv4, IPv6 text without brackets, or the domain name
  std::uint16_t port = 0;
  AddressType type = AddressType::ipv4;
};

// The method this server picks from a client's offer: no authentication, or
// "no acceptable methods" when the client does not offer it.
std::uint8_t choose_method(std::span<const std::uint8_t> offered);

// Bytes of DST.ADDR plus DST.PORT still to read after the 4-byte request header.
// For a domain `first_address_byte` is the name length; other types ignore it.
// No value for an unknown address type.
std::optional<std::size_t> address_field_size(std::uint8_t address_type, std::uint8_t first_address_byte);

// Decodes DST.ADDR and DST.PORT (for a domain including its length byte).
std::expected<Target, Reply> decode_target(std::uint8_t address_type, std::span<const std::uint8_t> field);

// VER REP RSV ATYP BND.ADDR BND.PORT
std::vector<std::uint8_t> encode_reply(Reply reply, const asio::ip::tcp::endpoint& bound);
std::vector<std::uint8_t> encode_failure(Reply reply);

// The reply that tells a client why a direct connection could not be made.
Reply reply_for_connect_error(const std::error_code& error);

}  // namespace vardel::dev_helper::socks5
