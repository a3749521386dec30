#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vardel::gateway::socks5 {

inline constexpr std::uint8_t version = 5;
inline constexpr std::uint8_t auth_version = 1;
inline constexpr std::uint8_t method_no_auth = 0x00;
inline constexpr std::uint8_t method_username_password = 0x02;
inline constexpr std::uint8_t method_none_acceptable = 0xFF;
inline constexpr std::uint8_t command_connect = 1;
inline constexpr std::uint8_t reply_general_failure = 1;
inline constexpr std::uint8_t reply_command_not_supported = 7;

inline constexpr std::uint8_t atyp_ipv4 = 1;
inline constexpr std::uint8_t atyp_domain = 3;
inline constexpr std::uint8_t atyp_ipv6 = 4;

using Bytes = std::vector<std::uint8_t>;

bool offers_username_password(std::span<const std::uint8_t> methods);

// 05 02 when username/password is offered, otherwise 05 FF.
std::array<std::uint8_t, 2> method_choice(std::span<const std::uint8_t> methods);

std::array<std::uint8_t, 2> auth_status(bool accepted);

// 05 code 00 01 00 00 00 00 00 00.
std::array<std::uint8_t, 10> error_reply(std::uint8_t code);

inline constexpr std::array<std::uint8_t, 3> upstream_greeting{version, 1, method_no_auth};

bool is_upstream_no_auth_choice(std::span<const std::uint8_t, 2> choice);

// How the address after ATYP is laid out on the wire.
enum class AddressForm { ipv4, domain, ipv6 };

std::expected<AddressForm, std::string> address_form(std::uint8_t atyp);

// Bytes to read after ATYP: 4, 16, or for a domain 1 + the length byte's value.
std::size_t fixed_address_size(AddressForm form);

// Text of an address for log messages. For a domain the bytes start with the
// length byte.
std::expected<std::string, std::string> address_text(std::uint8_t atyp,
                                                     std::span<const std::uint8_t> address);

std::uint16_t port_value(std::span<const std::uint8_t, 2> port);

// 05 01 00, ATYP, the address bytes and the port bytes, unchanged.
Bytes upstream_request(std::uint8_t atyp, std::span<const std::uint8_t> address,
                       std::span<const std::uint8_t, 2> port);

// Dotted decimal IPv4 text.
std::string ipv4_text(std::span<const std::uint8_t, 4> bytes);

// IPv6 text in the compressed form: lower-case hex groups, the longest run of two
// or more zero groups (the first one on a tie) written as "::".
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

// Everything a client sends before the gateway would open the upstream
// connection, parsed from one buffer. Used to check the wire format as a whole.
struct ClientHandshake {
  std::vector<std::uint8_t> methods;
  std::string username;
  std::string password;
  std::uint8_t command = 0;
  std::uint8_t atyp = 0;
  Bytes address;
  std::array<std::uint8_t, 2> port{};
  std::string host;
};

enum class HandshakeFault { incomplete, failure, no_acceptable_method, bad_request };

struct HandshakeError {
  HandshakeFault fault;
  std::string text;
};

std::expected<ClientHandshake, HandshakeError> parse_client_handshake(
    std::span<const std::uint8_t> bytes);

}  // namespace vardel::gateway::socks5
