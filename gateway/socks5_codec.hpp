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
inline constexpr std::uint8_t method_gssapi = 0x01;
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

// The offered methods for the log, in the order offered, separated by commas:
// "no-auth", "gssapi", "username/password", any other as 0xNN; "(none)" for an
// empty list.
std::string method_list_text(std::span<const std::uint8_t> methods);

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

// The handshake is read one message at a time from the front of what has
// arrived. Each parser checks a field only once every byte of the exact-length
// read that carries it is there, so a message cut short is `incomplete` (an early
// end when the stream ends there) exactly where reading field by field would
// meet the end of the stream.
enum class HandshakeFault { incomplete, failure, no_acceptable_method, bad_request };

struct HandshakeError {
  HandshakeFault fault;
  std::string text;
};

template <typename Message>
struct Parsed {
  Message message;
  std::size_t size;  // bytes the message took
};

template <typename Message>
using ParseResult = std::expected<Parsed<Message>, HandshakeError>;

struct Greeting {
  std::vector<std::uint8_t> methods;
};

struct Credentials {
  std::string username;
  std::string password;
};

// A CONNECT request (anything else is the fault bad_request), or the address
// part of the upstream's reply.
struct Target {
  std::uint8_t atyp = 0;
  Bytes address;  // as passed on: for a domain the length byte first
  std::array<std::uint8_t, 2> port{};
  std::string host;  // text for the log
};

struct Reply {
  std::uint8_t code = 0;
  Bytes bytes;  // the whole reply, passed to the client unchanged
};

// VER, NMETHODS and the methods. VER other than 5: "expected socks5".
ParseResult<Greeting> parse_greeting(std::span<const std::uint8_t> bytes);

// The username/password sub-negotiation. Version other than 1: "unsupported auth
// version"; a name or password that is not UTF-8: "invalid utf-8 in credentials".
ParseResult<Credentials> parse_credentials(std::span<const std::uint8_t> bytes);

// VER CMD RSV ATYP, the address and the port. VER other than 5 or CMD other than
// CONNECT: bad_request; an unknown ATYP: "unsupported address type"; a domain that
// is not UTF-8: "invalid utf-8 in domain name", before its port is read.
ParseResult<Target> parse_request(std::span<const std::uint8_t> bytes);

// The upstream's method choice: true when it is 05 00.
ParseResult<bool> parse_upstream_choice(std::span<const std::uint8_t> bytes);

// The upstream's reply. VER other than 5: "invalid upstream socks reply"; its
// address is read like a request's.
ParseResult<Reply> parse_reply(std::span<const std::uint8_t> bytes);

// Everything a client sends before the gateway opens the upstream connection,
// parsed from one buffer with the parsers above in the order a session uses them.
struct ClientHandshake {
  std::vector<std::uint8_t> methods;
  std::string username;
  std::string password;
  std::uint8_t command = 0;
  std::uint8_t atyp = 0;
  Bytes address;
  std::array<std::uint8_t, 2> port{};
  std::string host;
  std::size_t size = 0;  // bytes the three messages took
};

std::expected<ClientHandshake, HandshakeError> parse_client_handshake(std::span<const std::uint8_t> bytes);

}  // namespace vardel::gateway::socks5
