/*
 * Translates between SOCKS5 wire bytes and typed values without doing any socket I/O. A session
 * picks the method, uses address_field_size to learn how much to read, passes exactly those bytes
 * to decode_target, and encodes its answer with one of the reply functions. Decoding errors are
 * already Reply codes, so they can go straight back to the client.
 */
#include "tools/dev-helper/socks5_protocol.hpp"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>

namespace vardel::dev_helper::socks5 {

// An empty offer finds nothing and so yields the refusal value.
std::uint8_t choose_method(std::span<const std::uint8_t> offered) {
  const bool no_auth_offered = std::ranges::find(offered, method_no_authentication) != offered.end();
  return no_auth_offered ? method_no_authentication : method_none_acceptable;
}

// The trailing 2 in each sum is the port. A domain also counts its length byte: a name of 11 bytes
// gives 1 + 11 + 2 = 14. Unlisted type values match no case and fall out of the switch.
std::optional<std::size_t> address_field_size(std::uint8_t address_type, std::uint8_t first_address_byte) {
  switch (static_cast<AddressType>(address_type)) {
    case AddressType::ipv4: return 4 + 2;
    case AddressType::ipv6: return 16 + 2;
    case AddressType::domain: return 1 + std::size_t{first_address_byte} + 2;
  }
  return std::nullopt;
}

std::expected<Target, Reply> decode_target(std::uint8_t address_type, std::span<const std::uint8_t> field) {
  if (field.empty()) return std::unexpected(Reply::general_failure);
  const auto size = address_field_size(address_type, field[0]);
  if (!size) return std::unexpected(Reply::address_type_not_supported);
  // The exact match is what keeps the fixed offsets below within the span.
  if (field.size() != *size) return std::unexpected(Reply::general_failure);

  const auto port_bytes = field.last(2);
  Target target;
  // The port is in network byte order: 0x01 0xBB gives 256 + 187 = 443.
  target.port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  target.type = static_cast<AddressType>(address_type);
  // No default is needed, since address_field_size has already turned away unknown types.
  switch (target.type) {
    case AddressType::ipv4: {
      asio::ip::address_v4::bytes_type bytes;
      std::ranges::copy(field.first(4), bytes.begin());
      target.host = asio::ip::address_v4(bytes).to_string();
      break;
    }
    case AddressType::ipv6: {
      asio::ip::address_v6::bytes_type bytes;
      std::ranges::copy(field.first(16), bytes.begin());
      target.host = asio::ip::address_v6(bytes).to_string();
      break;
    }
    case AddressType::domain: {
      const auto name = field.subspan(1, field[0]);
      // An empty name would make the resolver answer with this machine itself.
      if (name.empty()) return std::unexpected(Reply::host_unreachable);
      target.host.assign(name.begin(), name.end());
      break;
    }
  }
  return target;
}

std::vector<std::uint8_t> encode_reply(Reply reply, const asio::ip::tcp::endpoint& bound) {
  std::vector<std::uint8_t> out{version, static_cast<std::uint8_t>(reply), 0x00};
  const auto address = bound.address();
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    out.push_back(static_cast<std::uint8_t>(AddressType::ipv6));
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(static_cast<std::uint8_t>(AddressType::ipv4));
    const auto v4 = address.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6())
                                    : address.to_v4();
    const auto bytes = v4.to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<std::uint8_t>(bound.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(bound.port() & 0xFF));
  return out;
}

std::vector<std::uint8_t> encode_failure(Reply reply) {
  return encode_reply(reply, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
}

Reply reply_for_connect_error(const std::error_code& error) {
  if (error == asio::error::connection_refused) return Reply::connection_refused;
  if (error == asio::error::network_unreachable || error == asio::error::network_down) {
    return Reply::network_unreachable;
  }
  // Name lookup failures and timeouts share this code because Reply has no closer one.
  if (error == asio::error::host_unreachable || error == asio::error::timed_out ||
      error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
      error == asio::error::no_data) {
    return Reply::host_unreachable;
  }
  return Reply::general_failure;
}

}  // namespace vardel::dev_helper::socks5
