// libFuzzer target: the SOCKS5 client handshake parser and address forms.
#include <cstddef>
#include <cstdint>
#include <span>

#include "gateway/socks5_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto parsed = vardel::gateway::socks5::parse_client_handshake(input);
  if (parsed) {
    // A parsed request is passed on unchanged.
    const auto request = vardel::gateway::socks5::upstream_request(parsed->atyp, parsed->address, parsed->port);
    if (request.size() != 4 + parsed->address.size() + 2) __builtin_trap();
  }
  if (size >= 1) {
    (void)vardel::gateway::socks5::address_text(data[0], input.subspan(1));
  }
  return 0;
}
